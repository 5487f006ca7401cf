#include "web/connection.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <optional>

#include "common/awaitable.h"
#include "common/text.h"
#include "web/engine.h"
#include "web/http_util.h"

namespace tessavi::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Connection::Connection(ServerState& shared, tcp::socket socket, std::string countKey)
    : shared(shared),
      socket(std::move(socket)),
      timer(this->socket.get_executor()),
      countKey_(std::move(countKey)) {}

Connection::~Connection() {
  shared.live.Remove(this);
  shared.connections.Release(countKey_);
}

void Connection::Deadline(Clock::time_point at) {
  deadline_ = at;
  if (!armed_ || at < *armed_) {
    arm(at);
  }
}

void Connection::NoDeadline() {
  deadline_ = Clock::time_point::max();
}

void Connection::EndDeadlines() {
  deadline_ = Clock::time_point::max();
  armed_.reset();
  ++generation_;
  timer.cancel();
}

void Connection::arm(Clock::time_point at) {
  const std::uint64_t generation = ++generation_;
  armed_ = at;
  timer.expires_at(at);
  timer.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->generation_) {
      return;
    }
    self->armed_.reset();
    if (self->deadline_ == Clock::time_point::max()) {
      return;  // none now; the next Deadline() arms the timer again
    }
    if (self->deadline_ > Clock::now()) {
      self->arm(self->deadline_);  // moved later since the wait began
      return;
    }
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket.cancel(ignored);
  });
}

void Connection::CloseIfIdle() {
  if (idle_) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
}

void Connection::Watch(std::stop_source abandoned) {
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

void Connection::StopWatching() {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

void LiveConnections::Add(Connection* conn, std::weak_ptr<Connection> handle) {
  std::lock_guard lock(mutex_);
  live_.emplace(conn, std::move(handle));
}

void LiveConnections::Remove(Connection* conn) {
  std::lock_guard lock(mutex_);
  live_.erase(conn);
}

std::vector<std::shared_ptr<Connection>> LiveConnections::All() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [conn, handle] : live_) {
    if (auto held = handle.lock()) {
      all.push_back(std::move(held));
    }
  }
  return all;
}

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
// A body sent to a route that takes none is read and dropped up to this size; a larger one is
// left unread and the connection ends after the answer.
constexpr std::size_t kDiscardLimit = 64 * 1024;
// Before closing a connection whose request was not read whole, what the client still sends is
// read and dropped for a moment, so that the closing does not reset the connection under the
// answer before the client has read it.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};

using HeadParser = http::request_parser<http::empty_body>;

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

// How a round on a connection ended.
enum class Next { kKeepAlive, kClose, kLingerAndClose };

asio::awaitable<void> writeSimple(Connection& conn, int status, std::string_view text) {
  std::string out = SimpleAnswer(status, text);
  conn.Deadline(Clock::now() + conn.shared.limits.writePause);
  co_await asio::async_write(conn.socket, asio::buffer(out), kTuple);
}

asio::awaitable<Next> refuse(Connection& conn, int status) {
  co_await writeSimple(conn, status, fmt::format("{} {}", status, StatusText(status)));
  co_return Next::kLingerAndClose;
}

// Writes `parts` one after another, allowing the client at most `writePause` without progress.
template <std::size_t N>
asio::awaitable<boost::system::error_code> writeParts(Connection& conn,
                                                      std::array<std::string_view, N> parts) {
  std::size_t first = 0;  // the first part not yet written whole
  for (;;) {
    while (first < N && parts[first].empty()) {
      ++first;
    }
    if (first == N) {
      co_return boost::system::error_code();
    }
    std::array<asio::const_buffer, N> rest{};
    for (std::size_t i = first; i < N; ++i) {
      rest[i - first] = asio::buffer(parts[i]);
    }
    conn.Deadline(Clock::now() + conn.shared.limits.writePause);
    auto [ec, n] = co_await conn.socket.async_write_some(rest, kTuple);
    if (ec) {
      co_return conn.TimedOut() ? make_error_code(asio::error::timed_out) : ec;
    }
    for (; n > 0; ++first) {
      const std::size_t taken = std::min(n, parts[first].size());
      parts[first].remove_prefix(taken);
      n -= taken;
      if (!parts[first].empty()) {
        break;
      }
    }
  }
}

// Writes the head, then the body `pieces` make, each piece as one chunk as soon as it is made.
asio::awaitable<boost::system::error_code> writeChunked(Connection& conn, std::string_view head,
                                                        const BodyPieces& pieces) {
  for (;;) {
    const std::string_view piece = pieces();
    if (piece.empty()) {
      co_return co_await writeParts<2>(conn, {head, kLastChunk});
    }
    const std::string line = ChunkLine(piece.size());
    if (auto ec = co_await writeParts<4>(conn, {head, line, piece, "\r\n"})) {
      co_return ec;
    }
    head = {};
  }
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

// Reads a request's head into `parser`; how the round ends when it cannot be read.
asio::awaitable<std::optional<Next>> readHead(Connection& conn, HeadParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // decided once the route is known
  auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, parser, kTuple);
  if (!ec) {
    co_return std::nullopt;
  }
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

template <class Fields>
void copyHeaders(const Fields& fields, Request& req) {
  req.headers.reserve(16);
  for (const auto& field : fields) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
}

// Answers an HTTP/1.1 request's "Expect: 100-continue" before its body is read; false when the
// client could not be written to.
asio::awaitable<bool> sendContinue(Connection& conn, const http::request_header<>& head) {
  if (head.version() < 11 || !EqualsIgnoreAsciiCase(head[http::field::expect], "100-continue")) {
    co_return true;
  }
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  conn.Deadline(Clock::now() + conn.shared.limits.writePause);
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
  co_return !ec;
}

// What became of a request's body.
struct BodyRead {
  std::optional<Next> end;  // set when the round ends here
  bool left = false;        // left unread: the connection ends after the answer
  BodyBudget::Lease lease;  // held until the answer is written
  std::string body;         // for a route that takes one
};

// The body: read whole for a route that takes one (`taken` bytes at most), read and dropped
// when small otherwise. Fills in the request's headers (a chunked body's trailers included).
asio::awaitable<BodyRead> readRequestBody(Connection& conn, HeadParser& headParser,
                                          std::size_t taken, Request& req) {
  const std::size_t limit = taken > 0 ? taken : kDiscardLimit;
  const auto announced = headParser.content_length();
  BodyRead read;
  if (!headParser.is_done()) {
    if (announced && *announced > limit) {
      if (taken > 0) {
        co_await writeSimple(conn, 413, "413 Request Entity Too Large");
        read.end = Next::kLingerAndClose;
        co_return read;
      }
      read.left = true;
    } else {
      auto share =
          conn.shared.bodies.Take(announced ? static_cast<std::size_t>(*announced) : limit);
      if (!share) {
        read.end = co_await refuse(conn, 503);
        co_return read;
      }
      read.lease = std::move(*share);
    }
  }
  if (headParser.is_done() || read.left) {
    copyHeaders(headParser.get(), req);
    co_return read;
  }
  if (!co_await sendContinue(conn, headParser.get())) {
    read.end = Next::kClose;
    co_return read;
  }
  http::request_parser<http::string_body> bodyParser(std::move(headParser));
  bodyParser.body_limit(limit);
  auto ec = co_await readBody(conn, bodyParser);
  if (ec == http::error::body_limit && taken == 0) {
    read.left = true;  // a chunked body too large to drop: left unread
  } else if (ec == http::error::body_limit) {
    co_await writeSimple(conn, 413, "413 Request Entity Too Large");
    read.end = Next::kLingerAndClose;
    co_return read;
  } else if (ec) {
    // An if, not ?: : with the co_await inside ?:, g++ 12 answered a timed-out body 400.
    if (!conn.TimedOut() && isParseError(ec)) {
      read.end = co_await refuse(conn, 400);
    } else {
      read.end = Next::kClose;
    }
    co_return read;
  }
  if (!read.left && taken > 0) {
    read.body = std::move(bodyParser.get().body());
  }
  copyHeaders(bodyParser.get(), req);
  co_return read;
}

// A body in pieces made whole, when the status allows one (a HEAD request's too: its length is
// in the head).
void gatherPieces(Response& resp) {
  resp.body.clear();
  if (BodyAllowed(resp.status)) {
    for (std::string_view piece = resp.pieces(); !piece.empty(); piece = resp.pieces()) {
      resp.body += piece;
    }
  }
  resp.pieces = nullptr;
}

// The engine handles the request without a time limit, while the connection is watched; its
// answer goes out with the head serialised here. `bodyLeft`: the request's body was not read.
asio::awaitable<Next> answer(Connection& conn, Request& req, bool http10, bool keepAlive,
                             bool bodyLeft) {
  auto closeWhenStopping = [&] {
    if (conn.shared.draining.load(std::memory_order_relaxed)) {
      keepAlive = false;
    }
  };
  // The watch for a client that leaves, started by the first request.Departure(): a wait on the
  // socket and its cancelling are paid only by requests that wait for something.
  struct {
    Connection& conn;
    Request& req;
    std::stop_source source{std::nostopstate};
    void Start() {
      source = std::stop_source();
      req.abandoned = source.get_token();
      conn.Watch(source);
    }
    void Stop() {
      if (source.stop_possible()) {
        conn.StopWatching();
        source = std::stop_source(std::nostopstate);
      }
    }
  } watch{conn, req};
  req.watchDeparture = [w = &watch] { w->Start(); };
  conn.NoDeadline();
  Response resp;
  bool writeFailed = false;
  Engine::WriteFn write = [&]() -> asio::awaitable<Status> {
    watch.Stop();
    closeWhenStopping();
    const bool withBody = req.method != "HEAD" && BodyAllowed(resp.status);
    if (resp.pieces && (http10 || !BodyAllowed(resp.status))) {
      // No chunks in HTTP/1.0: the body goes whole, with its length, as any other.
      gatherPieces(resp);
    }
    std::string headText = SerializeHead(resp, http10, !keepAlive, http10 && keepAlive, conn.date);
    boost::system::error_code ec;
    if (resp.pieces && withBody) {
      ec = co_await writeChunked(conn, headText, resp.pieces);
    } else {
      ec = co_await writeParts<2>(conn, {headText, withBody ? resp.Body() : std::string_view()});
    }
    if (ec) {
      writeFailed = true;
      std::string cause = ec == asio::error::timed_out ? "i/o timeout" : LowerFirst(ec.message());
      co_return Fail(Errc::kUnavailable,
                     fmt::format("write tcp {}->{}: write: {}", conn.local, conn.peer, cause));
    }
    co_return Status{};
  };
  co_await conn.shared.engine.Serve(req, resp, write);
  req.watchDeparture = nullptr;
  watch.Stop();
  closeWhenStopping();
  if (writeFailed) {
    co_return Next::kClose;
  }
  if (bodyLeft) {
    co_return Next::kLingerAndClose;
  }
  co_return keepAlive ? Next::kKeepAlive : Next::kClose;
}

// One request on the connection: its head, the body its route takes, the engine's handling and
// the answer.
asio::awaitable<Next> serveRequest(Connection& conn) {
  HeadParser headParser;
  if (auto end = co_await readHead(conn, headParser)) {
    co_return *end;
  }
  const auto& head = headParser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  auto target = SplitTarget(head.target());
  if (!WellFramed(head) || !target) {
    co_return co_await refuse(conn, 400);
  }
  req.path = std::move(target->path);
  req.rawQuery = std::move(target->rawQuery);
  const bool http10 = head.version() < 11;
  const bool keepAlive = head.keep_alive();

  const std::size_t taken = conn.shared.engine.BodyLimitFor(req.method, req.path).bytes;
  BodyRead read = co_await readRequestBody(conn, headParser, taken, req);
  if (read.end) {
    co_return *read.end;
  }
  req.body = std::move(read.body);
  req.peer = conn.peer;
  co_return co_await answer(conn, req, http10, keepAlive && !read.left, read.left);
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

}  // namespace

// g++ 12 at -O1 reports the frame of this coroutine, once inlined into the accept loop, as freed
// by a mismatched operator delete; Asio's frame class allocates and frees it with its own
// operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> conn) {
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
  c.EndDeadlines();
  c.socket.close(ec);
}
#pragma GCC diagnostic pop

}  // namespace tessavi::web
