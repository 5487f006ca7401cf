#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/worker_pool.h"
#include "fleet/events.h"
#include "fleet/policy.h"
#include "fleet/webhook.h"
#include "model/channel.h"
#include "sql/named_lock.h"

namespace tessavi::probe {
class Prober;
class SpeedMeter;
}  // namespace tessavi::probe
namespace tessavi::sql {
class Database;
}

namespace tessavi::fleet {

struct SweepSettings {
  std::chrono::seconds interval{0};  // 0: no scheduled sweeps
  std::size_t concurrency = 8;       // probes of one sweep in flight at once
  PolicySettings policy;             // what the results change
  std::string webhookUrl;            // empty: no notices
  // Each channel gets the streaming measurement instead of the probe (it spends tokens and
  // writes nothing to the channel's row).
  bool streamProbe = false;
};

// Where sweeps keep their memory beyond this process (with a store): `read` gives what the last
// sweeper left, for an instance that takes the sweep lock, before its first sweep; `write` turns
// the memory kept there (`kept`) into the memory after a sweep (`now`). A failed write leaves
// the kept memory as it was, and the next sweep writes the difference again.
struct MemoryKeeper {
  std::function<boost::asio::awaitable<Result<SweepMemory>>()> read;
  std::function<boost::asio::awaitable<Status>(SweepMemory kept, SweepMemory now)> write;
};

// A maintenance pause as the sweeps see it: until when (Unix seconds) and the operator who set
// it. While it lasts a sweep probes and records as always but changes no status.
struct PauseSeen {
  std::int64_t until = 0;
  std::string by;
};

// Sweeps: every channel of a set probed with the probe (as by hand), a few at a time. Scheduled
// sweeps probe the channels of status 1 and 3 each interval, on one instance only among those
// that share the database: the one that holds the database's named lock
// "tessavi-sweep:<database>" (sql::NamedLock: a connection of its own outside the pool, kept
// alive, with a short wait_timeout, so that the lock of a vanished host is freed in minutes). The
// others try to take it each tick. A sweep is four steps: the probes (fan-out), what their
// results mean (Decide, policy.h), the status changes (each one guarded UPDATE, so that a change
// someone made meanwhile wins; status 2 is never touched) and the report (process log, webhook,
// events, figures). A change that fails is logged, counted and tried again by the next sweep. A
// sweep keeps only a few facts of each probe (the message cut at the probe, and only of a channel
// it may disable). What sweeps remember between them lives in this process's memory and, with a
// MemoryKeeper, in the store, so that a new sweeper goes on where the last one stopped.
class Sweeper {
 public:
  // Records every notice of its sweeps in `events`.
  Sweeper(SweepSettings settings, sql::Database& db, probe::Prober& prober,
          probe::SpeedMeter& speed, httpclient::Client& client, EventLog& events,
          std::string lockName);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Keeps the sweeps' memory beyond this process too; before Start().
  void Keep(MemoryKeeper keeper) { keeper_ = std::move(keeper); }
  // Asks `paused`, once a sweep's probes are done, whether the sweeps are paused (none: they are
  // not); it must answer at once, without waiting on anything. Before Start().
  void PauseWith(std::function<std::optional<PauseSeen>()> paused) { paused_ = std::move(paused); }
  // Starts the scheduled sweeps on `executor` (nothing when the interval is 0); they run until
  // the executor stops.
  void Start(const boost::asio::any_io_executor& executor);
  struct Report {
    std::size_t probed = 0;
    std::size_t failed = 0;
    std::vector<std::int64_t> disabled;  // set to 3 by this sweep
    std::vector<std::int64_t> enabled;   // set back to 1 by this sweep
    std::vector<std::int64_t> kept;      // not disabled: the last channel of a model
    bool valveHeld = false;              // more than half failed: nothing was disabled
    // Paused: no status was changed, and the changes the sweep would have made were held back
    // (the sweeps' memory stands as it was before the sweep).
    bool paused = false;
    std::size_t heldBack = 0;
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
  // Reads the kept memory once the lock was taken; false: it could not be read (no sweep now).
  boost::asio::awaitable<bool> readKeptMemory();
  // After a sweep: the memory to the keeper, as the difference from what it holds.
  boost::asio::awaitable<void> writeKeptMemory();

  // The steps of a sweep.
  boost::asio::awaitable<std::vector<ProbeSeen>> probeAll(
      const std::vector<model::Channel>& channels);
  boost::asio::awaitable<ProbeSeen> probeOne(const model::Channel& channel);
  // What the writes of a sweep did: the notices of the changes made, the process-log lines of
  // those that failed, and how many failed.
  struct Applied {
    std::vector<const Notice*> made;
    std::vector<std::string> failedLines;
    std::uint64_t disableFailed = 0;
    std::uint64_t enableFailed = 0;
  };
  boost::asio::awaitable<Applied> apply(const std::vector<model::Channel>& channels,
                                        const Plan& plan);
  Report report(const Plan& plan, const Applied& applied, double seconds);
  // The report of a sweep that came while the sweeps were paused.
  Report reportPaused(Plan plan, const PauseSeen& pause, double seconds);
  // Writes a notice to the process log, records its event and sends it to the webhook once the
  // event has its id (with a store, from the store's thread).
  void send(const Notice& notice);
  // Posts `json` to the webhook on the strand, unless closed; from any thread.
  void notify(std::string json);

  const SweepSettings settings_;
  sql::Database& db_;
  probe::Prober& prober_;
  probe::SpeedMeter& speed_;
  Webhook webhook_;
  EventLog& events_;
  std::mutex strandMutex_;  // around strand_'s setting and its use by notify()
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;

  // Touched on the strand only.
  SweepMemory memory_;
  MemoryKeeper keeper_;
  std::function<std::optional<PauseSeen>()> paused_;
  SweepMemory kept_;       // what the keeper holds, as far as this instance knows
  bool keptRead_ = false;  // read since the lock was last taken

  // Touched on the lock worker only.
  sql::NamedLock lock_;

  std::atomic<bool> stopping_{false};
  std::atomic<int> sweeping_{0};

  mutable std::mutex countsMutex_;
  Counts counts_;
  WorkerPool lockWorker_;  // last: its thread ends before the rest goes
};

}  // namespace tessavi::fleet
