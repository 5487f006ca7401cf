#include "web/server.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <thread>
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

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// "Address already in use" -> "address already in use", as error texts read in logs.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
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
  bool hasLength = false, hasDate = false;
  for (auto& [name, value] : resp.headers) {
    hasLength = hasLength || EqualsIgnoreAsciiCase(name, "Content-Length");
    hasDate = hasDate || EqualsIgnoreAsciiCase(name, "Date");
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

asio::awaitable<void> writeSimple(tcp::socket& socket, int status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  co_await asio::async_write(socket, asio::buffer(out), kTuple);
}

// g++ 12 at -O1 reports the frame of this coroutine, once inlined into the accept loop, as freed
// by a mismatched operator delete; Asio's frame class allocates and frees it with its own
// operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serveConnection(const Engine& engine, tcp::socket socket) {
  boost::system::error_code ec;
  const std::string peer = formatEndpoint(socket.remote_endpoint(ec));
  const std::string local = formatEndpoint(socket.local_endpoint(ec));
  beast::flat_buffer buffer;
  DateCache date;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [readEc, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (readEc) {
      if (readEc == http::error::header_limit) {
        co_await writeSimple(socket, 431, "431 Request Header Fields Too Large");
      } else if (readEc == http::error::body_limit) {  // a Content-Length over the limit
        co_await writeSimple(socket, 413, "413 Request Entity Too Large");
      } else if (readEc != http::error::end_of_stream && readEc != http::error::partial_message &&
                 readEc.category() ==
                     http::make_error_code(http::error::end_of_stream).category()) {
        co_await writeSimple(socket, 400, "400 Bad Request");
      }
      break;
    }
    const auto& head = parser.get();
    if (!parser.is_done()) {
      auto expect = head[http::field::expect];
      if (head.version() >= 11 && EqualsIgnoreAsciiCase(expect, "100-continue")) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wEc, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
        if (wEc) {
          break;
        }
      }
      auto [bodyEc, bn] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (bodyEc) {
        if (bodyEc == http::error::body_limit) {
          co_await writeSimple(socket, 413, "413 Request Entity Too Large");
        } else if (bodyEc.category() ==
                       http::make_error_code(http::error::end_of_stream).category() &&
                   bodyEc != http::error::partial_message) {
          co_await writeSimple(socket, 400, "400 Bad Request");
        }
        break;
      }
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!splitTarget(msg.target(), req)) {
      co_await writeSimple(socket, 400, "400 Bad Request");
      break;
    }
    req.headers.reserve(16);
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.peer = peer;
    const bool http10 = msg.version() < 11;
    const bool keepAlive = msg.keep_alive();

    Response resp;
    bool writeFailed = false;
    Engine::WriteFn write = [&]() -> asio::awaitable<Status> {
      std::string headText = serializeHead(resp, http10, !keepAlive, http10 && keepAlive, date);
      std::string_view body = resp.Body();
      if (req.method == "HEAD" || !bodyAllowed(resp.status)) {
        body = {};
      }
      std::array<asio::const_buffer, 2> buffers{asio::buffer(headText), asio::buffer(body)};
      auto [wEc, wn] = co_await asio::async_write(socket, buffers, kTuple);
      if (wEc) {
        writeFailed = true;
        co_return Fail(
            fmt::format("write tcp {}->{}: write: {}", local, peer, lowerFirst(wEc.message())));
      }
      co_return Status{};
    };
    co_await engine.Serve(req, resp, write);
    if (writeFailed || !keepAlive) {
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}
#pragma GCC diagnostic pop

}  // namespace

struct Server::Impl {
  const Engine& engine;
  std::size_t threads;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  Impl(const Engine& e, std::size_t n)
      : engine(e),
        threads(n ? n : std::max<std::size_t>(1, std::thread::hardware_concurrency())),
        io(static_cast<int>(threads)) {}

  asio::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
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
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveConnection(engine, std::move(socket)), [](std::exception_ptr e) {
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
};

Server::Server(const Engine& engine, std::size_t ioThreads)
    : impl_(std::make_unique<Impl>(engine, ioThreads)) {}

Server::~Server() = default;

Status Server::Listen(std::uint16_t port) {
  auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Errc::kUnavailable,
                fmt::format("listen tcp :{}: {}: {}", port, step, lowerFirst(ec.message())),
                ec.value());
  };
  boost::system::error_code ec;
  tcp::acceptor& a = impl_->acceptor;
  // Dual stack first; a machine without IPv6 gets the IPv4 wildcard.
  a.open(tcp::v6(), ec);
  if (!ec) {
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
  if (!a.is_open()) {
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

void Server::Run() {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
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
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->io.stop();
  });
}

Status ListenAndServe(const Engine& engine, std::uint16_t port) {
  if (engine.Verbose()) {
    DebugLine(
        "[WARNING] Every peer is trusted as a proxy: the request log takes client addresses from "
        "X-Forwarded-For and X-Real-IP as sent.");
    DebugLine(fmt::format("Listening and serving HTTP on :{}", port));
  }
  Server server(engine);
  if (Status st = server.Listen(port); !st) {
    if (engine.Verbose()) {
      DebugError(st.error().text);
    }
    return st;
  }
  server.Run();
  return {};
}

}  // namespace tessavi::web
