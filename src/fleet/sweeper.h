#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/worker_pool.h"
#include "fleet/webhook.h"
#include "model/channel.h"

namespace tessavi::probe {
class Prober;
}
namespace tessavi::sql {
class Connection;
class Database;
}  // namespace tessavi::sql

namespace tessavi::fleet {

struct SweepSettings {
  std::chrono::seconds interval{0};  // 0: no scheduled sweeps
  std::size_t concurrency = 8;       // probes of one sweep in flight at once
  std::size_t disableAfter = 0;      // failed sweeps in a row before a channel of status 1 is
                                     // set to 3; 0: never
  enum class Reenable { kOff, kOwn, kAll } reenable = Reenable::kOff;
  std::string webhookUrl;  // empty: no notices
};

// Sweeps: every channel of a set probed with the probe (as by hand), a few at a time. Scheduled
// sweeps probe the channels of status 1 and 3 each interval, on one instance only among those
// that share the database: the one that holds the database's named lock
// "tessavi-sweep:<database>", taken on a connection of its own outside the pool (kept alive, with
// a short wait_timeout, so that the lock of a vanished host is freed in minutes). The others try
// to take it each tick. A channel of status 1 that failed `disableAfter` sweeps in a row is set to
// 3; a channel of status 3 whose probe succeeds is set back to 1 as `reenable` says (kOwn: only
// those this process set to 3). Status 2 is never touched, each change is one guarded UPDATE (a
// change someone made meanwhile wins), and a sweep in which more than half of the probes failed
// disables nothing. Each change, and each such sweep, is written to the process log and posted
// to the webhook; a change that fails is logged, counted and tried again by the next sweep. A
// sweep keeps only a few facts of each probe (the message cut at the probe, and only of a
// channel it may disable). The counts of failures live in this process's memory.
class Sweeper {
 public:
  Sweeper(SweepSettings settings, sql::Database& db, probe::Prober& prober,
          httpclient::Client& client, std::string lockName);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Starts the scheduled sweeps on `executor` (nothing when the interval is 0); they run until
  // the executor stops.
  void Start(const boost::asio::any_io_executor& executor);
  struct Report {
    std::size_t probed = 0;
    std::size_t failed = 0;
    std::vector<std::int64_t> disabled;  // set to 3 by this sweep
    std::vector<std::int64_t> enabled;   // set back to 1 by this sweep
    bool valveHeld = false;              // more than half failed: nothing was disabled
  };
  // Sweeps `channels` now (the scheduled sweeps, and tests), on `executor`'s threads.
  boost::asio::awaitable<Report> Sweep(std::vector<model::Channel> channels);

  struct Counts {
    std::uint64_t sweeps = 0;
    std::uint64_t probes = 0;
    std::uint64_t probeFailures = 0;
    std::uint64_t disabled = 0;
    std::uint64_t enabled = 0;
    std::uint64_t disableFailed = 0;  // automatic changes that failed (the database): retried
    std::uint64_t enableFailed = 0;   // by the next sweep
    std::uint64_t valveHeld = 0;
    std::uint64_t ticksSkipped = 0;  // ticks that came while a sweep still ran
    double lastSeconds = 0;
    double totalSeconds = 0;
    bool holdsLock = false;
  };
  Counts Stats() const;

  // For a graceful stop: no sweep starts any more, and a running one starts no further probe and
  // changes no status (the probes in flight may still finish). Callable from any thread.
  void Stop();
  // Whether a sweep runs now.
  bool Sweeping() const { return sweeping_.load(std::memory_order_relaxed) > 0; }
  // Once the I/O threads have stopped: ends the lock's worker and closes the lock's connection,
  // which hands the lock to another instance at once, and lets go of the I/O threads' strand.
  void Close();

  const SweepSettings& Settings() const { return settings_; }

 private:
  boost::asio::awaitable<void> schedule();
  boost::asio::awaitable<void> keepLockAlive();
  boost::asio::awaitable<bool> holdLock();
  boost::asio::awaitable<void> sweepScheduled();
  void notify(std::string json);

  // On the lock's own worker: the dedicated connection and its statements.
  bool lockConnectionReady();
  bool lockHeld();
  bool takeLock();

  const SweepSettings settings_;
  sql::Database& db_;
  probe::Prober& prober_;
  Webhook webhook_;
  const std::string lockName_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;

  // Touched on the strand only.
  std::unordered_map<std::int64_t, std::size_t> failuresInARow_;
  std::unordered_set<std::int64_t> disabledHere_;

  // Touched on the lock worker only.
  std::unique_ptr<sql::Connection> lockConnection_;

  std::atomic<bool> stopping_{false};
  std::atomic<int> sweeping_{0};

  mutable std::mutex countsMutex_;
  Counts counts_;
  WorkerPool lockWorker_;  // last: its thread ends before the rest goes
};

}  // namespace tessavi::fleet
