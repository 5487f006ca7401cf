#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "sql/connection.h"
#include "sql/database.h"

namespace tessavi::sql {

// The bounded set of connections of one Database. At most `maxOpen` connections exist at a
// time; Acquire() blocks until one is free. Released connections are kept for reuse while they
// are younger than the lifetime and have idled less than the idle time; of them, those beyond
// `maxIdle` are closed once they have idled for kIdleGrace (the longest idle first), so that a
// busy service reuses its connections and a quiet one is back to `maxIdle` within the grace.
// Acquire() and Release() may block: call them from the layer's worker threads or at start-up.
// A thread of the pool's own closes the surplus as its grace ends, also when no operation comes;
// it runs only while there are idle connections beyond `maxIdle`.
class Pool {
 public:
  explicit Pool(Options options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  enum class Reuse { kAllowed, kNever };

  // A connection for one operation: a live idle one when reuse is allowed and one is kept,
  // else a new one; waits without limit while `maxOpen` connections are out.
  Result<std::unique_ptr<Connection>> Acquire(Reuse reuse);
  // Gives the connection back; `drop` closes it instead of keeping it.
  void Release(std::unique_ptr<Connection> connection, bool drop);

  // A `maxOpen` of 0 means no limit; idle connections beyond the new `maxIdle` are closed at
  // once.
  void SetLimits(std::size_t maxIdle, std::size_t maxOpen, std::chrono::seconds maxLifetime,
                 std::chrono::seconds maxIdleTime);

  // Connections open now (in use and idle).
  std::size_t OpenCount();

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  bool expired(const Connection& c, Clock::time_point now) const;
  // Moves idle connections past their lifetime or idle time out of the pool, and those beyond
  // `maxIdle` that have idled for the grace; the caller closes them outside the lock.
  std::deque<Idle> takeStaleLocked(Clock::time_point now);
  // When the next idle connection is due to be closed; Clock::time_point::max() for never.
  Clock::time_point nextCloseLocked() const;
  // The tidying thread: closes idle connections as they fall due, until none beyond `maxIdle`
  // is left.
  void tidy(const std::stop_token& stop);

  const Options options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;  // most recently released at the back
  std::size_t open_ = 0;
  std::size_t maxIdle_;
  std::size_t maxOpen_;
  std::chrono::seconds maxLifetime_;
  std::chrono::seconds maxIdleTime_;
  // The tidying thread sleeps until `tidyAt_` unless woken through `tidy_` for an earlier one.
  std::condition_variable_any tidy_;
  Clock::time_point tidyAt_ = Clock::time_point::max();
  bool retidy_ = false;
  bool tidying_ = false;  // the tidying thread runs and has not yet decided to end
  // Last: stopped and joined before the rest of the pool goes.
  std::jthread tidier_;
};

}  // namespace tessavi::sql
