/*
 * Hands out connections and takes them back while keeping open_, the count of those in use and
 * idle, under mutex_. Opening, probing and closing can be slow, so they happen with the mutex
 * released, and loops start over after taking it again. Acquire(), Release() and the tidying
 * thread all call takeStaleLocked(), which removes due connections from idle_ and the count; the
 * caller then closes them by clearing the returned deque.
 */
#include "sql/pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace tessavi::sql {

// The limits are copied because SetLimits() changes them under the lock, while options_ stays
// constant and can be read without it.
Pool::Pool(Options options)
    : options_(std::move(options)),
      maxIdle_(options_.maxIdle),
      maxOpen_(options_.maxOpen),
      maxLifetime_(options_.maxLifetime),
      maxIdleTime_(options_.maxIdleTime) {}

Pool::~Pool() = default;

bool Pool::expired(const Connection& c, Clock::time_point now) const {
  // A lifetime of 0 means no limit.
  return maxLifetime_.count() > 0 && now - c.OpenedAt() >= maxLifetime_;
}

std::deque<Pool::Idle> Pool::takeStaleLocked(Clock::time_point now) {
  std::deque<Idle> stale, keep;
  for (auto& entry : idle_) {
    bool tooLongIdle = maxIdleTime_.count() > 0 && now - entry.since >= maxIdleTime_;
    if (tooLongIdle || expired(*entry.connection, now)) {
      stale.push_back(std::move(entry));
    } else {
      keep.push_back(std::move(entry));
    }
  }
  idle_ = std::move(keep);
  // Beyond maxIdle: the longest idle first (the front), once its grace is over.
  while (idle_.size() > maxIdle_ && now - idle_.front().since >= kIdleGrace) {
    // With maxIdle_ 2 and connections idle since seconds 10, 12 and 13, second 15 takes the first,
    // idle for 5 s, and stops at two.
    stale.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  open_ -= stale.size();
  if (!stale.empty()) {
    freed_.notify_all();
  }
  return stale;
}

Pool::Clock::time_point Pool::nextCloseLocked() const {
  auto next = Clock::time_point::max();
  for (const auto& entry : idle_) {
    if (maxIdleTime_.count() > 0) {
      next = std::min(next, entry.since + maxIdleTime_);
    }
    if (maxLifetime_.count() > 0) {
      next = std::min(next, entry.connection->OpenedAt() + maxLifetime_);
    }
  }
  if (idle_.size() > maxIdle_) {
    // Only the front matters here, as it has idled longest.
    next = std::min(next, idle_.front().since + kIdleGrace);
  }
  return next;
}

void Pool::tidy(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "sql-idle");
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    auto stale = takeStaleLocked(Clock::now());
    if (!stale.empty()) {
      // Closing sends a last message to the server: outside the lock.
      lock.unlock();
      stale.clear();
      lock.lock();
      continue;
    }
    if (idle_.size() <= maxIdle_) {
      break;  // nothing beyond the idle limit: the next surplus starts another thread
    }
    tidyAt_ = nextCloseLocked();
    // Cleared under the lock just before sleeping, so a later request is not missed.
    retidy_ = false;
    tidy_.wait_until(lock, stop, tidyAt_, [this] { return retidy_; });
  }
  tidying_ = false;
}

Result<std::unique_ptr<Connection>> Pool::Acquire(Reuse reuse) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto stale = takeStaleLocked(std::chrono::steady_clock::now());
    if (!stale.empty()) {
      lock.unlock();
      stale.clear();
      lock.lock();
      continue;
    }
    if (reuse == Reuse::kAllowed && !idle_.empty()) {
      // The newest is reused, letting the older ones at the front age out.
      auto connection = std::move(idle_.back().connection);
      idle_.pop_back();
      lock.unlock();
      if (connection->LooksAlive()) {
        return connection;
      }
      connection.reset();
      lock.lock();
      --open_;
      freed_.notify_all();
      continue;
    }
    if (maxOpen_ == 0 || open_ < maxOpen_) {
      // The place is reserved before unlocking, so parallel callers cannot pass the limit; a
      // failed open returns it.
      ++open_;
      lock.unlock();
      auto connection = Connection::Open(options_);
      if (!connection) {
        lock.lock();
        --open_;
        freed_.notify_all();
      }
      return connection;
    }
    freed_.wait(lock);
  }
}

void Pool::Release(std::unique_ptr<Connection> connection, bool drop) {
  auto now = Clock::now();
  std::unique_lock lock(mutex_);
  // The count can exceed a lowered limit: with 20 in use and a new limit of 10, the first ten
  // released are closed and the eleventh is kept.
  if (!drop && !expired(*connection, now) && (maxOpen_ == 0 || open_ <= maxOpen_)) {
    idle_.push_back(Idle{std::move(connection), now});
  } else {
    --open_;
  }
  auto stale = takeStaleLocked(now);
  if (idle_.size() > maxIdle_ && !tidying_) {
    // The last one has ended, or is about to (it let go of the lock for good): joined at once.
    tidying_ = true;
    tidier_ = std::jthread([this](const std::stop_token& stop) { tidy(stop); });
  } else if (nextCloseLocked() < tidyAt_) {
    // The tidying thread is woken only when something falls due before it would wake anyway.
    tidyAt_ = Clock::time_point::min();
    // The minimal tidyAt_ keeps further releases from notifying again until tidy() sets it anew.
    retidy_ = true;
    tidy_.notify_one();
  }
  freed_.notify_all();
  lock.unlock();
  // Closing sends a last message to the server: do it outside the lock.
  connection.reset();
  stale.clear();
}

void Pool::SetLimits(std::size_t maxIdle, std::size_t maxOpen, std::chrono::seconds maxLifetime,
                     std::chrono::seconds maxIdleTime) {
  // Declared outside the locked block, so its connections close after the mutex is released.
  std::deque<Idle> surplus;
  {
    std::lock_guard lock(mutex_);
    maxOpen_ = maxOpen;
    maxIdle_ = maxOpen > 0 ? std::min(maxIdle, maxOpen) : maxIdle;
    maxLifetime_ = maxLifetime;
    maxIdleTime_ = maxIdleTime;
    while (idle_.size() > maxIdle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    retidy_ = true;
    tidy_.notify_one();
    freed_.notify_all();
  }
}

std::size_t Pool::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace tessavi::sql
