#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"

namespace tessavi::web {

class Engine;

// The HTTP/1.1 server: one coroutine per connection on a few I/O threads, keep-alive, requests
// read completely (head up to 8 KiB, body up to 1 MiB) before the engine sees them, no time
// limits. Everything Beast stays inside server.cpp.
class Server {
 public:
  // `ioThreads` 0 means one per core.
  explicit Server(const Engine& engine, std::size_t ioThreads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on every local address: [::] accepting IPv4 too, or 0.0.0.0
  // where IPv6 is unavailable. Port 0 takes any free port. The error reads like
  // "listen tcp :8080: bind: address already in use".
  Status Listen(std::uint16_t port);
  // The port actually listened on.
  std::uint16_t Port() const;
  // Serves on the calling thread and ioThreads-1 more until Stop().
  void Run();
  // Ends serving; Run() returns. Callable from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The serve step of start-up: the proxy-trust warning and the listen line (verbose), then
// listening on `port` and serving for ever. When the port cannot be opened, the error line goes
// to standard error (verbose) and the error is returned.
Status ListenAndServe(const Engine& engine, std::uint16_t port);

}  // namespace tessavi::web
