#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/admission.h"
#include "web/http1.h"
#include "web/server.h"

// One client connection and the loop that serves its requests.
namespace tessavi::web {

class Connection;

// The connections open now, so that a stop can reach the idle ones.
class LiveConnections {
 public:
  void Add(Connection* conn, std::weak_ptr<Connection> handle);
  void Remove(Connection* conn);
  std::vector<std::shared_ptr<Connection>> All();

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

// What the server shares with its connections.
struct ServerState {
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
  using Clock = std::chrono::steady_clock;

  Connection(ServerState& shared, boost::asio::ip::tcp::socket socket, std::string countKey);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From now on, the connection's pending and later operations end at `at`: they complete with
  // an error and TimedOut() tells why. Ours rather than beast::tcp_stream's: one deadline spans
  // several operations, socket waits included, and it cancels rather than closes the socket.
  // Moving a deadline later only notes it (the timer, when it fires early, waits again for the
  // rest), so a keep-alive connection's requests do not each re-arm the timer.
  void Deadline(Clock::time_point at);
  // No deadline (while the engine handles a request); also only noted.
  void NoDeadline();
  // The timer stops for good (the connection closes): nothing holds the connection any more.
  void EndDeadlines();
  bool TimedOut() const { return timedOut_; }

  // Whether the connection waits for a request (the first one, or the next on a keep-alive
  // connection) with nothing of it received yet; such a connection is closed when the server
  // stops.
  void SetIdle(bool idle) { idle_ = idle; }
  // On the connection's thread, when the server stops: an idle connection stops waiting.
  void CloseIfIdle();

  // While a request is handled: marks it abandoned when the client ends its side of the
  // connection or resets it. Ends with StopWatching(), or at the first byte the client sends
  // (a pipelined request, which the next round reads).
  void Watch(std::stop_source abandoned);
  void StopWatching();

  ServerState& shared;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  std::string peer;
  std::string local;
  DateCache date;

 private:
  std::string countKey_;
  void arm(Clock::time_point at);

  std::uint64_t generation_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  std::optional<Clock::time_point> armed_;                 // when the timer's wait ends
  bool timedOut_ = false;
  bool idle_ = false;
};

// Serves requests on `conn` until it closes: keep-alive, the client time limits, and a moment
// of reading what the client still sends before closing a connection whose request was not
// read whole.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> conn);

}  // namespace tessavi::web
