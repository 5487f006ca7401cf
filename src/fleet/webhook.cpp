/*
 * Sends JSON notices to one configured url in the background. Post filters out what may not be
 * sent, reserves a place in a shared count and spawns a detached coroutine, which retries after
 * pauses and gives the place back when it is done.
 */
#include "fleet/webhook.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "common/log_text.h"
#include "common/process_log.h"
#include "httpclient/client.h"

namespace tessavi::fleet {

namespace {

constexpr std::size_t kMostWaiting = 100;
constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(5)};
constexpr std::chrono::seconds kTimeLimit{10};

// Takes its strings by value and shares the count because it outlives the Post call that spawned
// it; the client is only referenced and must outlive the delivery.
boost::asio::awaitable<void> deliver(httpclient::Client& client, std::string url, std::string json,
                                     std::shared_ptr<std::atomic<std::size_t>> waiting) {
  std::string last;
  for (std::size_t attempt = 0;; ++attempt) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    // Copied, not moved, since a later attempt needs the body again.
    request.body = json;
    request.timeLimit = kTimeLimit;
    request.bodyLimit = 64 * 1024;
    auto answer = co_await client.Send(std::move(request));
    if (answer && answer->status >= 200 && answer->status < 300) {
      break;
    }
    last = answer ? "HTTP " + std::to_string(answer->status) : answer.error().text;
    // Two delays make three tries: attempts 0 and 1 pause for 1 s and 5 s, attempt 2 gives up.
    if (attempt >= std::size(kDelays)) {
      ProcessLog("通知发送失败（已尝试 3 次）: " + LogSafe(last));
      break;
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kDelays[attempt]);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  waiting->fetch_sub(1);
}

}  // namespace

Webhook::Webhook(std::string url, httpclient::Client& client)
    : url_(std::move(url)), client_(client) {}

void Webhook::Post(const boost::asio::any_io_executor& executor, std::string json) {
  if (!Enabled()) {
    return;
  }
  if (json.size() >= kBodyBound) {
    ProcessLog("通知过大，已丢弃一条: " + LogSafe(json));
    return;
  }
  // fetch_add returns the count before the addition, so the 101st notice sees 100, undoes its own
  // increment and is dropped.
  if (waiting_->fetch_add(1) >= kMostWaiting) {
    waiting_->fetch_sub(1);
    ProcessLog("通知过多，已丢弃一条: " + LogSafe(json));
    return;
  }
  boost::asio::co_spawn(executor, deliver(client_, url_, std::move(json), waiting_),
                        boost::asio::detached);
}

}  // namespace tessavi::fleet
