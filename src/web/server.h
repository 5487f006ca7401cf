#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/listen_address.h"

namespace tessavi::web {

class Engine;

// How long the server waits on a client. They bound the client's own pace only: a handler that
// takes long (a probe waits up to 30 s on its upstream) is never cut by them.
struct ClientTimeLimits {
  // The first request's head must be complete this long after the connection was accepted.
  std::chrono::milliseconds firstHead{30'000};
  // A later request's head must be complete this long after its first byte.
  std::chrono::milliseconds head{30'000};
  // A whole request body, and the longest pause between two of its bytes.
  std::chrono::milliseconds body{60'000};
  std::chrono::milliseconds bodyPause{30'000};
  // A keep-alive connection without a request in progress is closed after this.
  std::chrono::milliseconds idle{75'000};
  // An answer the client does not read: the longest pause in its progress.
  std::chrono::milliseconds writePause{60'000};

  // Every limit shortened to `percent` of itself (for tests that watch them act).
  ClientTimeLimits Scaled(int percent) const;
};

struct ServerOptions {
  std::size_t ioThreads = 0;  // 0: one per core
  ClientTimeLimits limits;
  // Client connections open at once. The bound in force is also kept below the process's
  // open-file limit L, at L - min(4096, L / 2), so that the database pool and the probes keep
  // descriptors of their own. A connection past it is accepted and closed at once.
  std::size_t maxConnections = 10000;
  // Client connections open at once from one client address (IPv6: one /64), unless the peer is
  // one of `trustedProxies`.
  std::size_t maxConnectionsPerClient = 256;
  std::vector<IpRange> trustedProxies;
  // Request bodies held in memory at once, across all connections; a request that would pass it
  // is answered 503 and its connection closed.
  std::size_t bodyBudget = 16 * 1024 * 1024;
};

// The HTTP/1.1 server: one coroutine per connection on a few I/O threads (each with a context of
// its own, a connection staying on one from accept to close), keep-alive, the head
// (up to 8 KiB) and the body a route takes read before the engine sees the request, with the
// client time limits above. Beast stays behind this interface (web/connection.h, web/http1.h).
class Server {
 public:
  Server(const Engine& engine, ServerOptions options);
  explicit Server(const Engine& engine, std::size_t ioThreads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on every local address: [::] accepting IPv4 too, or 0.0.0.0
  // where IPv6 is unavailable. Port 0 takes any free port. The error reads like
  // "listen tcp :8080: bind: address already in use".
  Status Listen(const ListenAddress& address);
  Status Listen(std::uint16_t port) { return Listen(ListenAddress{"", port}); }
  // The port actually listened on.
  std::uint16_t Port() const;
  // The bound on client connections in force (see ServerOptions::maxConnections).
  std::size_t ConnectionBound() const;
  // Runs `task` on an I/O thread every `interval` while serving; it must not block.
  void Every(std::chrono::milliseconds interval, std::function<void()> task);
  // Runs `task` on an I/O thread once serving has begun (the port listens).
  void WhenServing(std::function<void()> task);
  // Serves on the calling thread and ioThreads-1 more until Stop() or the end of Drain().
  void Run();
  // Ends serving at once; Run() returns. Callable from any thread.
  void Stop();
  // Ends serving gracefully: stops accepting, closes idle connections (those waiting for a
  // request of which nothing has arrived), lets requests in flight finish and closes their
  // connections after the answer. When no connection is left and `busy` (may be empty) says no
  // other work runs, or `bound` after the call, the I/O threads stop and Run() returns; what was
  // still waiting then is dropped unfinished. Callable from any thread.
  void Drain(std::chrono::milliseconds bound, std::function<bool()> busy);

  const Engine& GetEngine() const;
  // The executor of the first I/O thread, for work of the application that runs beside the
  // requests (scheduled sweeps).
  boost::asio::any_io_executor Executor();
  // One executor per I/O thread (the first is Executor()'s).
  std::vector<boost::asio::any_io_executor> Executors();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The serve step of start-up: the proxy-trust warning and the listen line (verbose), then
// listening on `port` and serving for ever. When the port cannot be opened, the error line goes
// to standard error (verbose) and the error is returned.
Status ListenAndServe(Server& server, const ListenAddress& address);

}  // namespace tessavi::web
