/*
 * Measures in rounds whether the I/O threads still run tasks, and pings the service manager after
 * each round they complete in time. The thread and the posted tasks meet in the shared Beat, under
 * its mutex.
 */
#include "service/watchdog.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include "service/notify.h"

namespace tessavi::service {

Watchdog::Watchdog(std::vector<boost::asio::any_io_executor> io, std::chrono::microseconds interval)
    : io_(std::move(io)), interval_(interval), beat_(std::make_shared<Beat>()) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "watchdog");
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(beat_->mutex);
    beat_->stopping = true;
  }
  beat_->ran.notify_all();
  thread_.join();
}

void Watchdog::run() {
  using Clock = std::chrono::steady_clock;
  // With an interval of 20 s, a round starts every 5 s and its tasks have 10 s to run.
  const auto period = interval_ / 4;
  const auto allowed = interval_ / 2;
  std::unique_lock lock(beat_->mutex);
  while (!beat_->stopping) {
    const auto start = Clock::now();
    const std::uint64_t current = ++beat_->round;
    beat_->done = 0;
    lock.unlock();
    for (const auto& io : io_) {
      boost::asio::post(io, [beat = beat_, current] {
        std::lock_guard held(beat->mutex);
        // A task delayed from an earlier round must not count towards this one.
        if (beat->round == current) {
          ++beat->done;
          beat->ran.notify_all();
        }
      });
    }
    lock.lock();
    bool alive = beat_->ran.wait_until(
        lock, start + allowed, [&] { return beat_->stopping || beat_->done == io_.size(); });
    if (beat_->stopping) {
      break;
    }
    if (alive) {
      // Unlocked while sending, so that tasks on the I/O threads don't wait for it.
      lock.unlock();
      NotifyWatchdog();
      lock.lock();
    }
    // Returns at once if the round has already outlasted the period.
    beat_->ran.wait_until(lock, start + period, [&] { return beat_->stopping; });
  }
}

}  // namespace tessavi::service
