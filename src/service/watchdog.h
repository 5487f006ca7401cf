#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessavi::service {

// Feeds the service manager's watchdog while the I/O threads are alive. A thread of its own
// posts a small task to each of them every quarter of the interval; only when every one has run
// its task within half the interval does it send "WATCHDOG=1". When an I/O thread hangs (or they
// have stopped), the pings stop and the manager restarts the service.
class Watchdog {
 public:
  // `io`: one executor per I/O thread.
  Watchdog(std::vector<boost::asio::any_io_executor> io, std::chrono::microseconds interval);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // What the posted task and the thread share; the task holds it too, so that one run (or
  // dropped) after the watchdog went touches nothing gone.
  struct Beat {
    std::mutex mutex;
    std::condition_variable ran;
    std::uint64_t round = 0;
    std::size_t done = 0;  // tasks of `round` that have run
    bool stopping = false;
  };

  void run();

  std::vector<boost::asio::any_io_executor> io_;
  const std::chrono::microseconds interval_;
  std::shared_ptr<Beat> beat_;
  std::thread thread_;
};

}  // namespace tessavi::service
