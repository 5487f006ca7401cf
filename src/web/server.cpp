#include "web/server.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/http_date.h"
#include "web/engine.h"
#include "web/http_util.h"
#include "web/text.h"

namespace tessavi::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 8 * 1024;
// A body sent to a route that takes none is read and dropped up to this size; a larger one is
// left unread and the connection ends after the answer.
constexpr std::size_t kDiscardLimit = 64 * 1024;
// Before closing a connection whose request was not read whole, what the client still sends is
// read and dropped for a moment, so that the closing does not reset the connection under the
// answer before the client has read it.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};
// How often a stopping server looks whether its connections are gone.
constexpr std::chrono::milliseconds kDrainPoll{20};

// "Address already in use" -> "address already in use", as error texts read in logs.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

IpAddress addressOf(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return IpAddress::FromBytes(bytes.data(), bytes.size());
  }
  auto bytes = a.to_v6().to_bytes();
  return IpAddress::FromBytes(bytes.data(), bytes.size());
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The Date header of a connection's answers, made again only when the second has changed.
class DateCache {
 public:
  const std::string& Now() {
    std::time_t now = std::time(nullptr);
    if (now != last_) {
      text_ = HttpDate(now);
      last_ = now;
    }
    return text_;
  }

 private:
  std::time_t last_ = 0;
  std::string text_;
};

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Header names and values go out without line breaks whatever a handler put in them.
void appendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) {
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
}

std::string serializeHead(const Response& resp, bool http10, bool close, bool keepAlive10,
                          DateCache& date) {
  std::string head;
  head.reserve(256);
  head += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += fmt::format("{:03d} ", resp.status);
  head += StatusText(resp.status);
  head += "\r\n";
  bool hasLength = false, hasDate = false, hasNoSniff = false;
  for (auto& [name, value] : resp.headers) {
    hasLength = hasLength || EqualsIgnoreAsciiCase(name, "Content-Length");
    hasDate = hasDate || EqualsIgnoreAsciiCase(name, "Date");
    hasNoSniff = hasNoSniff || EqualsIgnoreAsciiCase(name, "X-Content-Type-Options");
    appendHeaderText(head, name);
    head += ": ";
    appendHeaderText(head, value);
    head += "\r\n";
  }
  if (!hasLength && bodyAllowed(resp.status)) {
    head += "Content-Length: ";
    head += std::to_string(resp.Body().size());
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += date.Now();
    head += "\r\n";
  }
  if (!hasNoSniff) {
    head += "X-Content-Type-Options: nosniff\r\n";  // a body is only ever its declared type
  }
  if (close) {
    head += "Connection: close\r\n";
  } else if (keepAlive10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// Splits the request target into the decoded path and the raw query; false for a target that
// is neither a path nor an absolute URL, or whose path holds a broken escape.
bool splitTarget(std::string_view target, Request& req) {
  if (target.size() > 7 &&
      (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t start = target.find_first_of("/?", authority);
    if (start == std::string_view::npos) {
      target = "/";
    } else if (target[start] == '?') {
      req.rawQuery = std::string(target.substr(start + 1));
      target = "/";
    } else {
      target = target.substr(start);
    }
  }
  if (target.empty() || target[0] != '/') {
    return false;
  }
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = PercentDecodePath(target);
  if (!path) {
    return false;
  }
  req.path = std::move(*path);
  return true;
}

// RFC 9112's framing rules that the parser leaves to us: an HTTP/1.1 request names exactly one
// Host; a Transfer-Encoding, when there is one, is exactly "chunked" and comes without a
// Content-Length.
template <class Header>
bool wellFramed(const Header& head) {
  std::size_t hosts = 0, encodings = 0;
  bool lengthGiven = false, chunkedOnly = true;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
    } else if (field.name() == http::field::content_length) {
      lengthGiven = true;
    } else if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      std::string_view value(field.value().data(), field.value().size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      chunkedOnly = chunkedOnly && EqualsIgnoreAsciiCase(value, "chunked");
    }
  }
  if (head.version() >= 11 && hosts != 1) {
    return false;
  }
  if (hosts > 1) {
    return false;
  }
  if (encodings > 0 && (encodings > 1 || !chunkedOnly || lengthGiven)) {
    return false;
  }
  return true;
}

// Bytes of request bodies held at once, across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // A share of the budget, given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Lease() {
      if (budget_ != nullptr) {
        budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
      }
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `bytes` of the budget, or nothing when they would pass the limit.
  std::optional<Lease> Take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) {
        return std::nullopt;
      }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Lease(this, bytes);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The client connections open now: in all, and per client address.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t bound, std::size_t perClient, std::vector<IpRange> exempt)
      : bound_(bound), perClient_(perClient), exempt_(std::move(exempt)) {}

  // Counts a new connection from `peer` in unless a bound is reached; then the key to count it
  // out with ("" for an exempt peer), else nothing.
  std::optional<std::string> Admit(const IpAddress& peer) {
    std::string key = AnyContains(exempt_, peer) ? std::string() : peer.ClientKey();
    std::lock_guard lock(mutex_);
    if (total_ >= bound_) {
      return std::nullopt;
    }
    if (!key.empty()) {
      auto [it, added] = byClient_.try_emplace(key, 0);
      if (it->second >= perClient_) {
        if (added) {
          byClient_.erase(it);
        }
        return std::nullopt;
      }
      ++it->second;
    }
    ++total_;
    return key;
  }

  void Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    --total_;
    if (key.empty()) {
      return;
    }
    auto it = byClient_.find(key);
    if (it != byClient_.end() && --it->second == 0) {
      byClient_.erase(it);
    }
  }

  std::size_t Bound() const { return bound_; }
  std::size_t Open() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  const std::size_t bound_;
  const std::size_t perClient_;
  const std::vector<IpRange> exempt_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
};

class Connection;

// The connections open now, so that a stop can reach the idle ones.
class LiveConnections {
 public:
  void Add(Connection* conn, std::weak_ptr<Connection> handle) {
    std::lock_guard lock(mutex_);
    live_.emplace(conn, std::move(handle));
  }
  void Remove(Connection* conn) {
    std::lock_guard lock(mutex_);
    live_.erase(conn);
  }
  std::vector<std::shared_ptr<Connection>> All() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [conn, handle] : live_) {
      if (auto held = handle.lock()) {
        all.push_back(std::move(held));
      }
    }
    return all;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

// What the server shares with its connections.
struct Shared {
  const Engine& engine;
  const ClientTimeLimits limits;
  BodyBudget bodies;
  ConnectionCount connections;
  LiveConnections live;
  // Set when the server stops: no request is waited for any more, answers close their
  // connection.
  std::atomic<bool> draining{false};
};

// One client connection: its socket, the buffer of what was read ahead, and its deadline. It is
// shared with the handlers of the deadline's timer and of the watch over a running request, so
// that neither outlives what it touches.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, tcp::socket socket, std::string countKey)
      : shared(shared),
        socket(std::move(socket)),
        timer(this->socket.get_executor()),
        countKey_(std::move(countKey)) {}
  ~Connection() {
    shared.live.Remove(this);
    shared.connections.Release(countKey_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From now on, the connection's pending and later operations end at `at`: they complete with
  // an error and TimedOut() tells why.
  void Deadline(Clock::time_point at) {
    const std::uint64_t generation = ++generation_;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->generation_) {
        return;
      }
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  // No deadline (while the engine handles a request).
  void NoDeadline() {
    ++generation_;
    timer.cancel();
  }
  bool TimedOut() const { return timedOut_; }

  // Whether the connection waits for a request (the first one, or the next on a keep-alive
  // connection) with nothing of it received yet; such a connection is closed when the server
  // stops.
  void SetIdle(bool idle) { idle_ = idle; }
  // On the connection's strand, when the server stops: an idle connection stops waiting.
  void CloseIfIdle() {
    if (idle_) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  }

  // While a request is handled: marks it abandoned when the client ends its side of the
  // connection or resets it. Ends with StopWatching(), or at the first byte the client sends
  // (a pipelined request, which the next round reads).
  void Watch(std::stop_source abandoned) {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                               abandoned](boost::system::error_code ec) mutable {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      char byte;
      ssize_t n = ::recv(self->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      bool gone = ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (gone) {
        abandoned.request_stop();
      }
    });
  }
  void StopWatching() {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  Shared& shared;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::string peer;
  std::string local;
  DateCache date;

 private:
  std::string countKey_;
  std::uint64_t generation_ = 0;
  bool timedOut_ = false;
  bool idle_ = false;
};

// How a round on a connection ended.
enum class Next { kKeepAlive, kClose, kLingerAndClose };

asio::awaitable<void> writeSimple(Connection& conn, int status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  conn.Deadline(Clock::now() + conn.shared.limits.writePause);
  co_await asio::async_write(conn.socket, asio::buffer(out), kTuple);
}

asio::awaitable<Next> refuse(Connection& conn, int status) {
  co_await writeSimple(conn, status, fmt::format("{} {}", status, StatusText(status)));
  co_return Next::kLingerAndClose;
}

// Writes head and body, allowing the client at most `writePause` without progress.
asio::awaitable<boost::system::error_code> writeAnswer(Connection& conn, std::string_view head,
                                                       std::string_view body) {
  const std::size_t total = head.size() + body.size();
  std::size_t sent = 0;
  while (sent < total) {
    std::array<asio::const_buffer, 2> rest;
    if (sent < head.size()) {
      rest = {asio::buffer(head.substr(sent)), asio::buffer(body)};
    } else {
      rest = {asio::buffer(body.substr(sent - head.size())), asio::const_buffer()};
    }
    conn.Deadline(Clock::now() + conn.shared.limits.writePause);
    auto [ec, n] = co_await conn.socket.async_write_some(rest, kTuple);
    if (ec) {
      co_return conn.TimedOut() ? make_error_code(asio::error::timed_out) : ec;
    }
    sent += n;
  }
  co_return boost::system::error_code();
}

// Reads the body that the head announced into `parser`, within the body limits.
template <class Parser>
asio::awaitable<boost::system::error_code> readBody(Connection& conn, Parser& parser) {
  const auto& limits = conn.shared.limits;
  const auto whole = Clock::now() + limits.body;
  while (!parser.is_done()) {
    conn.Deadline(std::min(whole, Clock::now() + limits.bodyPause));
    auto [ec, n] = co_await http::async_read_some(conn.socket, conn.buffer, parser, kTuple);
    if (ec) {
      co_return ec;
    }
  }
  co_return boost::system::error_code();
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One request on the connection: its head, the body its route takes, the engine's handling and
// the answer.
asio::awaitable<Next> serveRequest(Connection& conn) {
  Shared& shared = conn.shared;
  http::request_parser<http::empty_body> headParser;
  headParser.header_limit(kHeaderLimit);
  headParser.body_limit(boost::none);  // decided below, once the route is known
  {
    auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, headParser, kTuple);
    if (ec) {
      if (conn.TimedOut()) {
        co_return Next::kClose;
      }
      if (ec == http::error::header_limit) {
        co_await writeSimple(conn, 431, "431 Request Header Fields Too Large");
        co_return Next::kLingerAndClose;
      }
      if (isParseError(ec)) {
        co_return co_await refuse(conn, 400);
      }
      co_return Next::kClose;
    }
  }
  const auto& head = headParser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!wellFramed(head) || !splitTarget(head.target(), req)) {
    co_return co_await refuse(conn, 400);
  }
  const bool http10 = head.version() < 11;
  bool keepAlive = head.keep_alive();

  // The body: read whole for a route that takes one, read and dropped when small otherwise.
  const std::size_t taken = shared.engine.BodyLimitFor(req.method, req.path).bytes;
  const std::size_t limit = taken > 0 ? taken : kDiscardLimit;
  const auto announced = headParser.content_length();
  bool leaveBody = false;
  BodyBudget::Lease lease;
  std::string body;
  if (!headParser.is_done()) {
    if (announced && *announced > limit) {
      if (taken > 0) {
        co_await writeSimple(conn, 413, "413 Request Entity Too Large");
        co_return Next::kLingerAndClose;
      }
      leaveBody = true;
    } else {
      auto share = shared.bodies.Take(announced ? static_cast<std::size_t>(*announced) : limit);
      if (!share) {
        co_return co_await refuse(conn, 503);
      }
      lease = std::move(*share);
    }
  }
  if (!headParser.is_done() && !leaveBody) {
    if (head.version() >= 11 && EqualsIgnoreAsciiCase(head[http::field::expect], "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn.Deadline(Clock::now() + shared.limits.writePause);
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
      if (ec) {
        co_return Next::kClose;
      }
    }
    http::request_parser<http::string_body> bodyParser(std::move(headParser));
    bodyParser.body_limit(limit);
    auto ec = co_await readBody(conn, bodyParser);
    if (ec == http::error::body_limit && taken == 0) {
      leaveBody = true;  // a chunked body too large to drop: left unread
    } else if (ec == http::error::body_limit) {
      co_await writeSimple(conn, 413, "413 Request Entity Too Large");
      co_return Next::kLingerAndClose;
    } else if (ec) {
      if (!conn.TimedOut() && isParseError(ec)) {
        co_return co_await refuse(conn, 400);
      }
      co_return Next::kClose;
    }
    if (!leaveBody && taken > 0) {
      body = std::move(bodyParser.get().body());
    }
    req.headers.reserve(16);
    for (const auto& field : bodyParser.get()) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  } else {
    req.headers.reserve(16);
    for (const auto& field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  if (leaveBody) {
    keepAlive = false;
  }
  req.body = std::move(body);
  auto closeWhenStopping = [&] {
    if (shared.draining.load(std::memory_order_relaxed)) {
      keepAlive = false;
    }
  };
  req.peer = conn.peer;
  std::stop_source abandoned;
  req.abandoned = abandoned.get_token();

  // The engine handles the request without a time limit, while the connection is watched.
  conn.NoDeadline();
  conn.Watch(abandoned);
  Response resp;
  bool writeFailed = false;
  Engine::WriteFn write = [&]() -> asio::awaitable<Status> {
    conn.StopWatching();
    closeWhenStopping();
    std::string headText = serializeHead(resp, http10, !keepAlive, http10 && keepAlive, conn.date);
    std::string_view answer = resp.Body();
    if (req.method == "HEAD" || !bodyAllowed(resp.status)) {
      answer = {};
    }
    auto ec = co_await writeAnswer(conn, headText, answer);
    if (ec) {
      writeFailed = true;
      std::string cause = ec == asio::error::timed_out ? "i/o timeout" : lowerFirst(ec.message());
      co_return Fail(Errc::kUnavailable,
                     fmt::format("write tcp {}->{}: write: {}", conn.local, conn.peer, cause));
    }
    co_return Status{};
  };
  co_await shared.engine.Serve(req, resp, write);
  conn.StopWatching();
  closeWhenStopping();
  if (writeFailed) {
    co_return Next::kClose;
  }
  if (leaveBody) {
    co_return Next::kLingerAndClose;
  }
  co_return keepAlive ? Next::kKeepAlive : Next::kClose;
}

// Ends the sending side, then reads and drops what the client still sends for a moment before
// closing, so that the client reads the answer rather than a reset.
asio::awaitable<void> lingerAndClose(Connection& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  conn.Deadline(Clock::now() +
                std::min<Clock::duration>(kLingerTime, conn.shared.limits.bodyPause));
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [readEc, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), kTuple);
    if (readEc) {
      break;
    }
    drained += n;
  }
}

// g++ 12 at -O1 reports the frame of this coroutine, once inlined into the accept loop, as freed
// by a mismatched operator delete; Asio's frame class allocates and frees it with its own
// operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serveConnection(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  const auto& limits = c.shared.limits;
  boost::system::error_code ec;
  c.peer = formatEndpoint(c.socket.remote_endpoint(ec));
  c.local = formatEndpoint(c.socket.local_endpoint(ec));
  // The first request's head must arrive within its limit of the accept; a later one within its
  // limit of its first byte, which an idle connection waits for no longer than the idle limit.
  c.Deadline(Clock::now() + limits.firstHead);
  bool first = true;
  Next next = Next::kClose;
  for (;;) {
    if (c.buffer.size() == 0) {
      if (c.shared.draining.load(std::memory_order_relaxed)) {
        break;  // the server stops: no further request is waited for
      }
      if (!first) {
        c.buffer.shrink_to_fit();  // an idle connection holds no buffer
        c.Deadline(Clock::now() + limits.idle);
      }
      c.SetIdle(true);
      auto [waitEc] = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
      c.SetIdle(false);
      if (waitEc || c.TimedOut()) {
        break;
      }
    }
    if (!first) {
      c.Deadline(Clock::now() + limits.head);
    }
    next = co_await serveRequest(c);
    if (next != Next::kKeepAlive) {
      break;
    }
    first = false;
  }
  if (next == Next::kLingerAndClose && !c.TimedOut()) {
    co_await lingerAndClose(c);
  } else {
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  c.NoDeadline();
  c.socket.close(ec);
}
#pragma GCC diagnostic pop

// The open-file limit the process runs with.
std::size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionBound(std::size_t configured) {
  const std::size_t files = openFileLimit();
  const std::size_t kept = std::min<std::size_t>(4096, files / 2);
  return std::min(configured, files - kept);
}

}  // namespace

ClientTimeLimits ClientTimeLimits::Scaled(int percent) const {
  auto scale = [percent](std::chrono::milliseconds d) {
    return std::max(std::chrono::milliseconds(1), d * percent / 100);
  };
  return ClientTimeLimits{scale(firstHead), scale(head), scale(body),
                          scale(bodyPause), scale(idle), scale(writePause)};
}

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : threads(o.ioThreads ? o.ioThreads
                            : std::max<std::size_t>(1, std::thread::hardware_concurrency())),
        shared{e,
               o.limits,
               BodyBudget(o.bodyBudget),
               ConnectionCount(connectionBound(o.maxConnections), o.maxConnectionsPerClient,
                               std::move(o.trustedProxies)),
               {},
               {false}},
        io(static_cast<int>(threads)) {}

  // Asio keeps a record (some 170 bytes) of every socket it watches at once, in a pool that never
  // shrinks. Made one by one as connections arrive, these records would lie scattered between
  // the connections' other memory and keep the allocator from handing the pages of a burst back
  // to the system once the burst is over; made in batches ahead of need, they lie together.
  void reserveSocketRecords(std::size_t needed) {
    constexpr std::size_t kBatch = 512;
    while (reservedRecords < needed) {
      std::vector<tcp::socket> batch;
      batch.reserve(kBatch);
      for (std::size_t i = 0; i < kBatch; ++i) {
        boost::system::error_code ec;
        tcp::socket s(io);
        s.open(tcp::v4(), ec);
        if (ec) {
          break;  // out of descriptors: connections make their records themselves
        }
        batch.push_back(std::move(s));
      }
      if (batch.empty()) {
        return;
      }
      reservedRecords += batch.size();
    }
  }

  asio::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      reserveSocketRecords(shared.connections.Open() + 256);
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
          co_return;
        }
        // Out of descriptors and the like: wait a little and try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(io, backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code peerEc;
      auto peer = socket.remote_endpoint(peerEc);
      std::optional<std::string> key;
      if (!peerEc && !shared.draining.load(std::memory_order_relaxed)) {
        key = shared.connections.Admit(addressOf(peer));
      }
      if (!key) {
        // Past a bound, or stopping: closed at once, the descriptor free again.
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      auto conn = std::make_shared<Connection>(shared, std::move(socket), std::move(*key));
      shared.live.Add(conn.get(), conn);
      asio::co_spawn(ex, serveConnection(std::move(conn)), [](std::exception_ptr e) {
        if (!e) {
          return;
        }
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& failure) {
          DebugError(fmt::format("connection ended by an uncaught failure: {}", failure.what()));
        } catch (...) {
          DebugError("connection ended by an uncaught failure");
        }
      });
    }
  }

  // Stops serving gracefully: no more connections, idle ones closed, the others closed after
  // their answer; once none is left and `busy` says nothing else runs, or at `deadline`, the
  // I/O threads stop.
  asio::awaitable<void> drain(Clock::time_point deadline, std::function<bool()> busy) {
    shared.draining.store(true, std::memory_order_relaxed);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& conn : shared.live.All()) {
      asio::post(conn->socket.get_executor(), [conn] { conn->CloseIfIdle(); });
    }
    asio::steady_timer timer(io);
    while (Clock::now() < deadline && (shared.connections.Open() > 0 || (busy && busy()))) {
      timer.expires_after(kDrainPoll);
      co_await timer.async_wait(kTuple);
    }
    io.stop();
  }

  asio::awaitable<void> every(std::chrono::milliseconds interval, std::function<void()> task) {
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(interval);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) {
        co_return;
      }
      task();
    }
  }

  const std::size_t threads;
  // Declared before the I/O context: the connections that the context's destruction ends still
  // count themselves out.
  Shared shared;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Everything that touches the acceptor once serving has begun (the accept loop, the stop, the
  // drain) runs here: the I/O threads would otherwise close it under a pending accept.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
  std::uint16_t port = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> periodic;
  std::vector<std::function<void()>> whenServing;
  std::size_t reservedRecords = 0;  // socket records made ahead (reserveSocketRecords)
};

Server::Server(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::Server(const Engine& engine, std::size_t ioThreads)
    : Server(engine, [ioThreads] {
        ServerOptions options;
        options.ioThreads = ioThreads;
        return options;
      }()) {}

Server::~Server() = default;

Result<ListenAddress> ListenAddress::Parse(std::string_view text) {
  auto invalid = [&] {
    return Fail(Errc::kRefused,
                fmt::format("\"{}\" 不是 主机:端口（例如 :8080、127.0.0.1:8080）", text));
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return invalid();
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalid();
  }
  if (!host.empty() && !IpAddress::Parse(host)) {
    return invalid();
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string ListenAddress::Text() const {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string ListenAddress::UrlAuthority() const {
  return host.empty() ? fmt::format("localhost:{}", port) : Text();
}

Status Server::Listen(const ListenAddress& address) {
  const std::uint16_t port = address.port;
  auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(
        Errc::kUnavailable,
        fmt::format("listen tcp {}: {}: {}", address.Text(), step, lowerFirst(ec.message())),
        ec.value());
  };
  boost::system::error_code ec;
  tcp::acceptor& a = impl_->acceptor;
  if (!address.host.empty()) {
    auto ip = asio::ip::make_address(address.host, ec);
    tcp::endpoint endpoint(ip, port);
    a.open(endpoint.protocol(), ec);
    if (ec) {
      return failure("socket", ec);
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(endpoint, ec);
    if (ec) {
      a.close();
      return failure("bind", ec);
    }
  } else {
    // Dual stack first; a machine without IPv6 gets the IPv4 wildcard.
    a.open(tcp::v6(), ec);
  }
  if (address.host.empty() && !ec) {
    a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (ec == boost::system::errc::address_not_available ||
        ec == boost::system::errc::address_family_not_supported) {
      a.close();
    } else if (ec) {
      a.close();
      return failure("bind", ec);
    }
  }
  if (address.host.empty() && !a.is_open()) {
    a.open(tcp::v4(), ec);
    if (ec) {
      return failure("socket", ec);
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (ec) {
      a.close();
      return failure("bind", ec);
    }
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return failure("listen", ec);
  }
  impl_->port = a.local_endpoint().port();
  return {};
}

std::uint16_t Server::Port() const {
  return impl_->port;
}

std::size_t Server::ConnectionBound() const {
  return impl_->shared.connections.Bound();
}

boost::asio::any_io_executor Server::Executor() {
  return impl_->io.get_executor();
}

const Engine& Server::GetEngine() const {
  return impl_->shared.engine;
}

void Server::Every(std::chrono::milliseconds interval, std::function<void()> task) {
  impl_->periodic.emplace_back(interval, std::move(task));
}

void Server::WhenServing(std::function<void()> task) {
  impl_->whenServing.push_back(std::move(task));
}

void Server::Run() {
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  for (auto& [interval, task] : impl_->periodic) {
    asio::co_spawn(impl_->io, impl_->every(interval, task), asio::detached);
  }
  for (auto& task : impl_->whenServing) {
    asio::post(impl_->io, task);
  }
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->threads; ++i) {
    others.emplace_back([this] { impl_->io.run(); });
    pthread_setname_np(others.back().native_handle(), "web-io");
  }
  impl_->io.run();
  for (auto& t : others) {
    t.join();
  }
}

void Server::Stop() {
  asio::post(impl_->acceptStrand, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->io.stop();
  });
}

void Server::Drain(std::chrono::milliseconds bound, std::function<bool()> busy) {
  const auto deadline = Clock::now() + bound;
  asio::co_spawn(impl_->acceptStrand, impl_->drain(deadline, std::move(busy)), asio::detached);
}

Status ListenAndServe(Server& server, const ListenAddress& address) {
  const Engine& engine = server.GetEngine();
  if (engine.Verbose()) {
    DebugLine(engine.TrustsProxies()
                  ? "[WARNING] Only the trusted proxies are believed: the request log takes "
                    "client addresses from their X-Forwarded-For and X-Real-IP."
                  : "[WARNING] No proxy is trusted: the request log shows each connection's own "
                    "peer address and ignores X-Forwarded-For and X-Real-IP.");
    DebugLine(fmt::format("Listening and serving HTTP on {}", address.Text()));
  }
  if (Status st = server.Listen(address); !st) {
    if (engine.Verbose()) {
      DebugError(st.error().text);
    }
    return st;
  }
  server.Run();
  return {};
}

}  // namespace tessavi::web
