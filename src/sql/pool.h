#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "sql/connection.h"
#include "sql/database.h"

namespace tessavi::sql {

// The bounded set of connections of one Database. At most `maxOpen` connections exist at a
// time; Acquire() blocks until one is free. Up to `maxIdle` released connections are kept for
// reuse while they are younger than the lifetime and have idled less than the idle time.
// Every call may block: call it from the layer's worker threads or at start-up.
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

  // A `maxOpen` of 0 means no limit; idle connections beyond the new `maxIdle` are closed.
  void SetLimits(std::size_t maxIdle, std::size_t maxOpen, std::chrono::seconds maxLifetime,
                 std::chrono::seconds maxIdleTime);

  // Connections open now (in use and idle).
  std::size_t OpenCount();

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  // Moves idle connections past their lifetime or idle time out of the pool; the caller closes
  // them outside the lock.
  std::deque<Idle> takeStaleLocked(std::chrono::steady_clock::time_point now);

  const Options options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;  // most recently released at the back
  std::size_t open_ = 0;
  std::size_t maxIdle_;
  std::size_t maxOpen_;
  std::chrono::seconds maxLifetime_;
  std::chrono::seconds maxIdleTime_;
};

}  // namespace tessavi::sql
