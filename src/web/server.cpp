#include "web/server.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/awaitable.h"
#include "web/connection.h"
#include "web/engine.h"
#include "web/http_util.h"
#include "web/listener.h"

namespace tessavi::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often a stopping server looks whether its connections are gone.
constexpr std::chrono::milliseconds kDrainPoll{20};

IpAddress addressOf(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return IpAddress::FromBytes(bytes.data(), bytes.size());
  }
  auto bytes = a.to_v6().to_bytes();
  return IpAddress::FromBytes(bytes.data(), bytes.size());
}

void reportUncaught(std::exception_ptr e) {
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
               ConnectionCount(web::ConnectionBound(o.maxConnections), o.maxConnectionsPerClient,
                               std::move(o.trustedProxies)),
               {},
               {false}},
        contexts(threads) {
    for (auto& context : contexts) {
      guards.push_back(asio::make_work_guard(context.io));
    }
  }

  // Asio keeps a record (some 170 bytes) of every socket it watches at once, in a pool that never
  // shrinks. Made one by one as connections arrive, these records would lie scattered between
  // the connections' other memory and keep the allocator from handing the pages of a burst back
  // to the system once the burst is over; made in batches ahead of need, they lie together.
  // Each I/O thread's context has a pool of its own: each gets its share.
  void reserveSocketRecords(std::size_t needed) {
    constexpr std::size_t kBatch = 512;
    while (reservedRecords < needed) {
      std::vector<tcp::socket> batch;
      batch.reserve(kBatch);
      for (std::size_t i = 0; i < kBatch; ++i) {
        boost::system::error_code ec;
        tcp::socket s(contexts[i % contexts.size()].io);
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
      // Each connection lives on one I/O thread's context, taken in turn.
      auto& context = contexts[nextContext++ % contexts.size()];
      auto [ec, socket] = co_await acceptor.async_accept(context.io, kTuple);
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
      admit(std::move(socket));
    }
  }

  // Serves a new connection unless a bound is reached or the server stops; then it is closed at
  // once, the descriptor free again.
  void admit(tcp::socket socket) {
    boost::system::error_code peerEc;
    auto peer = socket.remote_endpoint(peerEc);
    std::optional<std::string> key;
    if (!peerEc && !shared.draining.load(std::memory_order_relaxed)) {
      key = shared.connections.Admit(addressOf(peer));
    }
    if (!key) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(shared, std::move(socket), std::move(*key));
    shared.live.Add(conn.get(), conn);
    asio::co_spawn(ex, ServeConnection(std::move(conn)), reportUncaught);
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
    stopAll();
  }

  void stopAll() {
    for (auto& context : contexts) {
      context.io.stop();
    }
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

  // One context per I/O thread, each run by that thread alone: a connection's operations and
  // coroutine stay on one thread, with no hand-over between threads and no strand. The first
  // also runs the accept loop, the periodic tasks and the application's work (Executor()).
  struct Context {
    asio::io_context io{1};
  };

  const std::size_t threads;
  // Declared before the I/O contexts: the connections that the contexts' destruction ends still
  // count themselves out.
  ServerState shared;
  std::vector<Context> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  asio::io_context& io = contexts.front().io;
  std::size_t nextContext = 0;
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

Status Server::Listen(const ListenAddress& address) {
  if (Status st = OpenListener(impl_->acceptor, address); !st) {
    return st;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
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

std::vector<boost::asio::any_io_executor> Server::Executors() {
  std::vector<boost::asio::any_io_executor> all;
  for (auto& context : impl_->contexts) {
    all.emplace_back(context.io.get_executor());
  }
  return all;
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
    others.emplace_back([this, i] { impl_->contexts[i].io.run(); });
    pthread_setname_np(others.back().native_handle(), "web-io");
  }
  impl_->io.run();
  // One context stopped (Stop, the end of a drain): they all stop.
  impl_->stopAll();
  for (auto& t : others) {
    t.join();
  }
}

void Server::Stop() {
  asio::post(impl_->acceptStrand, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->stopAll();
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
