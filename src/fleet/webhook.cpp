/*
 * Turns a status change into a JSON notice and posts it without making the caller wait.
 * StatusNotice shrinks the text until it fits the size bound; Post checks the size and the number
 * waiting, then spawns deliver as a detached coroutine that retries and finally gives its place
 * back. The waiting counter is shared by pointer, so a delivery can still lower it after the
 * Webhook is gone, but the HTTP client is held by reference and must outlive every delivery.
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
#include "json/writer.h"
#include "probe/probe.h"

namespace tessavi::fleet {

namespace {

constexpr std::size_t kMostWaiting = 100;
constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(5)};
constexpr std::chrono::seconds kTimeLimit{10};

// `url` and `json` are taken by value because the detached coroutine runs on after Post has
// returned.
boost::asio::awaitable<void> deliver(httpclient::Client& client, std::string url, std::string json,
                                     std::shared_ptr<std::atomic<std::size_t>> waiting) {
  std::string last;
  for (std::size_t attempt = 0;; ++attempt) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    // Copied, not moved: Send consumes the request, and a retry needs the body again.
    request.body = json;
    request.timeLimit = kTimeLimit;
    request.bodyLimit = 64 * 1024;
    auto answer = co_await client.Send(std::move(request));
    if (answer && answer->status >= 200 && answer->status < 300) {
      break;
    }
    last = answer ? "HTTP " + std::to_string(answer->status) : answer.error().text;
    // Attempts 0 and 1 are followed by pauses of 1 s and 5 s; attempt 2 reaches the array's size
    // and gives up.
    if (attempt >= std::size(kDelays)) {
      ProcessLog("通知发送失败（已尝试 3 次）: " + LogSafe(last));
      break;
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kDelays[attempt]);
    // as_tuple returns a wait error as a value; an exception here would skip the fetch_sub below
    // and keep the place taken.
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  waiting->fetch_sub(1);
}

void intOrNull(json::Writer& w, std::int64_t value) {
  if (value != 0) {
    w.Int(value);
  } else {
    w.Null();
  }
}

void textOrNull(json::Writer& w, std::string_view text, std::size_t limit) {
  if (!text.empty()) {
    w.String(probe::CutAtCharacter(text, limit));
  } else {
    w.Null();
  }
}

std::string notice(std::string_view event, const Event& e, std::size_t messageLimit,
                   std::size_t textLimit) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("class");
  textOrNull(w, e.failureClass, textLimit);
  w.Key("event").String(event);
  w.Key("event_id").Int(e.id);
  w.Key("id").Int(e.channelId);
  // A string as it has always been in the notices ("" for none), unlike the event's null.
  w.Key("message").String(probe::CutAtCharacter(e.message, messageLimit));
  w.Key("name").String(probe::CutAtCharacter(e.channelName, textLimit));
  w.Key("new_status");
  intOrNull(w, e.newStatus);
  w.Key("old_status");
  intOrNull(w, e.oldStatus);
  w.Key("time").Int(e.time);
  w.Key("type").String(e.type);
  w.Key("user_id");
  intOrNull(w, e.userId);
  w.Key("user_name");
  // Decided by the id, so a user whose name is empty gives "" rather than null.
  if (e.userId != 0) {
    w.String(probe::CutAtCharacter(e.userName, textLimit));
  } else {
    w.Null();
  }
  w.Key("who").String(e.who);
  w.Key("why");
  textOrNull(w, e.why, textLimit);
  w.EndObject();
  return out;
}

}  // namespace

std::string StatusNotice(std::string_view event, const Event& change) {
  std::size_t messageLimit = probe::kKeptMessageBytes;
  std::size_t textLimit = EventLog::kTextBytes;
  // The limits count raw bytes but the bound applies to the escaped JSON, so each round measures
  // the result. Halving reaches 0 (5, 2, 1, 0), which ends the loop.
  for (;;) {
    std::string json = notice(event, change, messageLimit, textLimit);
    if (json.size() < Webhook::kBodyBound || textLimit == 0) {
      return json;
    }
    if (messageLimit > 0) {
      messageLimit /= 2;
    } else {
      textLimit /= 2;
    }
  }
}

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
  // fetch_add returns the count before this notice: 99 takes the last place, 100 is undone and
  // dropped. Adding before checking keeps concurrent callers from sharing one place.
  if (waiting_->fetch_add(1) >= kMostWaiting) {
    waiting_->fetch_sub(1);
    ProcessLog("通知过多，已丢弃一条: " + LogSafe(json));
    return;
  }
  boost::asio::co_spawn(executor, deliver(client_, url_, std::move(json), waiting_),
                        boost::asio::detached);
}

}  // namespace tessavi::fleet
