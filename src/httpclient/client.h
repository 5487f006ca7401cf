#pragma once

// The HTTP client used to reach upstreams: one libcurl multi handle, driven by one thread of its
// own, carries every request of the process and keeps the pool of idle connections. A coroutine
// awaits its request without holding a thread, so thousands may be in flight at once. The thread
// waits in epoll on exactly the sockets libcurl asks for and hands it only those that are ready,
// so a wake-up costs the same with two transfers in flight as with thousands.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessavi::httpclient {

// Prepares libcurl for the whole process. Call it from main before any other thread starts;
// each client takes a reference of its own too (libcurl counts them), for programs (tests) that
// do not.
void GlobalInit();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's own Host, User-Agent and Accept-Encoding.
  Headers headers;
  // Sent with POST (also when empty) and with any other method except GET and HEAD when not empty.
  std::string body;
  // Covers connecting, every redirect, waiting for the head and reading the body.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  // An answer whose (unpacked) body grows beyond this fails while reading the body.
  std::size_t bodyLimit = 10 * 1024 * 1024;
  // Of a final answer whose status is not 200 only the first this many bytes are held in
  // Response::body; the rest is read and counted (Response::bodySize), not kept.
  std::size_t errorBodyKeep = SIZE_MAX;
  // When set, the body of a final answer whose status is 200 is not held: each slice is handed
  // to the sink as it arrives, on the client's thread (so the sink must not block), and
  // Response::body stays empty (bodySize still counts it, and bodyLimit still applies). A sink
  // that returns false ends the transfer as a failure while reading the body.
  std::function<bool(std::string_view)> bodySink;
};

struct Response {
  int status = 0;
  Headers headers;   // the final answer's header lines, names as sent
  std::string body;  // unpacked when it came gzip-encoded; its start only, see errorBodyKeep
  std::size_t bodySize = 0;  // the whole (unpacked) body's size, also where `body` is its start

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

// How far a failed request got; callers word their messages by it.
enum class Stage {
  kBuild,  // the address does not parse: nothing was attempted
  kSend,   // failed before the final answer's head arrived
  kRead,   // failed while reading the final answer's body
};

struct Failure {
  Stage stage = Stage::kSend;
  // Names the method, the quoted address and the cause:
  // Post "http://127.0.0.1:9/v1/chat/completions": Failed to connect to 127.0.0.1 port 9 ...
  std::string text;
  int code = 0;  // libcurl's result code where one applies
  // Errc::kTimeout where the request's time limit ended it (CURLE_OPERATION_TIMEDOUT).
  Errc errc = Errc::kFailed;
};

using Outcome = std::expected<Response, Failure>;

// What ended a failed request, in the terms a caller acts on.
enum class Cause {
  kNotSent,  // nothing was sent: the address, the method or a header value cannot go out
  kTimeout,  // the time limit
  kNetwork,  // name lookup, connect, TLS, a connection reset or cut short, a proxy's failure
  kBadBody,  // the answer's body could not be taken: beyond the body limit, or undecodable
  kOther,
};
Cause CauseOf(const Failure& failure);

// Which proxies requests use. Loopback destinations (127.0.0.0/8, ::1, localhost) always go
// direct; so do hosts that `noProxy` matches (GoesDirect in address.h).
struct ProxySettings {
  std::string http;     // proxy for http:// addresses; empty for none
  std::string https;    // proxy for https:// addresses; empty for none
  std::string noProxy;  // comma-separated hosts, domains and CIDR ranges that go direct

  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in upper case before lower case.
  static ProxySettings FromEnvironment();
};

struct Transfer;   // one request in flight (transfer.h)
struct EventLoop;  // the client thread's epoll set and libcurl's timer

class Client {
 public:
  explicit Client(ProxySettings proxy);
  // Stops the thread; requests still in flight fail with "client shut down".
  ~Client();
  // The same before the client goes (when what the completions reach must outlive the thread);
  // nothing may be sent afterwards.
  void Close();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; the awaiting coroutine resumes on its own executor with the outcome.
  // The request runs to its end or its time limit even if the awaiting coroutine goes away.
  // Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10: after 301,
  // 302 and 303 with a GET without body, after 307 and 308 with the same method and body; the
  // headers go along, Authorization only while every host so far is the first one or a
  // subdomain of it. When the first request reached a public address (or went through a proxy),
  // a redirect that would connect directly to a non-public one is refused before connecting.
  boost::asio::awaitable<Outcome> Send(Request request) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
        [this](auto handler, Request req) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          start(std::move(req),
                [handler = std::move(handler), work = std::move(work)](Outcome outcome) mutable {
                  auto ex = work.get_executor();
                  boost::asio::post(
                      ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                      });
                });
        },
        boost::asio::use_awaitable, std::move(request));
  }

 private:
  using Done = std::move_only_function<void(Outcome)>;

  void start(Request request, Done done);
  void run();
  // A hop has ended: follows the redirect it asks for, or hands the outcome to its caller.
  void finish(Transfer* transfer, int result);

  ProxySettings proxy_;
  void* multi_ = nullptr;  // CURLM*, touched only by the client's thread
  std::unique_ptr<EventLoop> loop_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> queue_;
  bool stopping_ = false;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace tessavi::httpclient
