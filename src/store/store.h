#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "metrics/exposition.h"
#include "sql/database.h"
#include "store/backlog.h"
#include "store/cursor.h"
#include "store/pause.h"
#include "store/record.h"
#include "store/rollup.h"

namespace tessavi::store {

// The service's own store, in a database of its own: results and events are written in batches
// from bounded backlogs, revocations at once, the sweeps' memory after each sweep; what other
// instances write is read back every few seconds, so that every instance follows the same store.
// Events are read back in the order of their ids, this instance's own included: their ids are
// one sequence for every instance, handed out when they are written. One thread of its own
// ("store") keeps the schedule; the statements run on the sql layer's workers of the store's own
// pool.
class Store {
 public:
  struct Options {
    std::size_t backlog = 100000;  // results kept at most while the store cannot be written
    std::size_t perChannel = 60;   // results per channel read at the start
    std::size_t events = 10000;    // the last events read at the start
    std::chrono::milliseconds flushEvery{1000};
    std::chrono::milliseconds followEvery{2000};
    // What each result is to the rollups; unset: nothing is rolled up.
    std::function<RollupAs(const Record&)> rollupAs;
    // Raw results older than this are purged; hourly rollups after kHourlyKept, daily ones and
    // events after kDailyKept, revocations once they expired. Purges run every `purgeEvery` while
    // the listener's `mayPurge` says so.
    std::chrono::seconds retention{7 * 24 * 3600};
    std::chrono::seconds purgeEvery{3600};
    // The rollups of the last 24 hours behind Recent() are read again this often.
    std::chrono::seconds recentEvery{60};
  };
  static constexpr std::chrono::seconds kHourlyKept{8 * 24 * 3600};
  static constexpr std::chrono::seconds kDailyKept{400 * 24 * 3600};
  // Rows one purge statement deletes at most, and the pause between two of them.
  static constexpr std::size_t kPurgeRows = 5000;
  static constexpr std::chrono::milliseconds kPurgePause{50};
  // Where what was read from the store goes; called on the store's threads, in the order of
  // writing, never for results and revocations this instance wrote itself since it started.
  // Events come in the order of their ids, each once, this instance's own among them (once
  // written, with their ids).
  struct Listener {
    std::function<void(std::vector<Record>)> results;
    std::function<void(std::vector<Revocation>)> revocations;
    // Whether this instance is the one that purges now (unset: it never does on the schedule).
    std::function<bool()> mayPurge;
    std::function<void(std::vector<EventRecord>)> events;
  };

  // Results in one INSERT at most, and in one transaction at most: a deep backlog (a burst, or
  // the store back after an outage) is written kFoldRows at a time, its rollups added up in
  // memory first, so that each rollup row is upserted once per transaction.
  static constexpr std::size_t kBatchRows = 2000;
  static constexpr std::size_t kFoldRows = 20000;

  // Opens the store's pool and checks, on a connection of its own, the tables' version and the
  // service's rights: a store never initialised or of an older version, and missing rights, are
  // refused (Errc::kRefused) with a text that says what to do; blocks (start-up).
  static Result<std::unique_ptr<Store>> Open(const sql::Options& database, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  struct Loaded {
    std::size_t results = 0;
    std::size_t revocations = 0;
    std::size_t events = 0;
  };
  // Reads the last results of every channel and the revocations not yet expired into
  // `listener`, then starts the store's thread, which writes the backlog every second and reads
  // what others wrote every few seconds. Blocks until the first reading is done (start-up).
  Result<Loaded> Start(Listener listener, std::int64_t now);

  // Queues a result of this instance for writing; never waits for the database.
  void Add(Record record);
  // Queues an event of this instance for writing (its id is the store's); never waits for the
  // database. It reaches the listener once written. `numbered`, when set, is called on the
  // store's thread once the first attempt to write the event is over: with the event's id, or
  // with 0 when that attempt failed (the event is written later all the same); never for an
  // attempt made by Close().
  void AddEvent(EventRecord event, std::function<void(std::int64_t id)> numbered = {});
  // What the sweeps remember, every channel's row; for an instance that takes over the sweeps.
  boost::asio::awaitable<Result<std::vector<SweepCount>>> ReadSweepMemory();
  // After a sweep: the rows of `changed` replace the channels' rows, those of `cleared` go, in
  // one transaction.
  boost::asio::awaitable<Status> WriteSweepMemory(std::vector<SweepCount> changed,
                                                  std::vector<std::int64_t> cleared);
  // Writes a revocation at once; its failure is the store's error.
  boost::asio::awaitable<Status> Revoke(Revocation revocation);
  // The sweeps' maintenance pause (store/pause.cpp), written at once and read back with what
  // others wrote. Sets `pause`, replacing any pause there was; its failure is the store's error.
  boost::asio::awaitable<Status> WritePause(Pause pause);
  // Ends the pause; the pause that was in effect at `now`, none when there was none.
  boost::asio::awaitable<Result<std::optional<Pause>>> EndPause(std::int64_t now);
  // The pause as last written here or read back (it may have run out since); none when the
  // store holds none. Never waits for the database.
  std::optional<Pause> LastPause() const;

  struct Counts {
    std::size_t backlog = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::size_t eventBacklog = 0;
    std::uint64_t eventsWritten = 0;
    std::uint64_t eventsDropped = 0;
    bool reachable = true;
  };
  Counts Stats() const;
  // The store's families for /metrics.
  void WriteMetrics(metrics::Exposition& out) const;

  // Every channel's rollups added up from the period that holds `from` on: hourly rollups or
  // daily ones. Runs on the store's pool. The periods before the current one come from a
  // summary of the window that the store's thread keeps once the window has been asked for:
  // read again every recentEvery, and as soon as this instance wrote, or saw another instance
  // write, a result into a past period; the current period is read on every call. Without a
  // summary that fits (before its first reading, or after a period turned or a late result)
  // the call reads the whole window.
  using Tallies = std::map<std::int64_t, Tally>;
  boost::asio::awaitable<Result<Tallies>> Sum(bool hourly, std::int64_t from);
  // One channel's rollups of the periods starting at `starts` (hours or UTC days; at most
  // kChannelPeriods, the rest ignored), by start; a period without a row is absent. Point reads
  // of the key, so that the cost does not grow with the number of channels. Runs on the store's
  // pool.
  static constexpr std::size_t kChannelPeriods = 60;
  boost::asio::awaitable<Result<Tallies>> ChannelPeriods(std::int64_t channelId, bool hourly,
                                                         std::vector<std::int64_t> starts);
  // The hourly rollups of the 24 hours up to the last reading (the store's thread reads them
  // every recentEvery), and when that reading was (Unix seconds; 0: none yet).
  struct Recent {
    std::shared_ptr<const Tallies> tallies;
    std::int64_t readAt = 0;
  };
  Recent LastDay() const;

  struct Purged {
    std::uint64_t results = 0;
    std::uint64_t hourly = 0;
    std::uint64_t daily = 0;
    std::uint64_t revocations = 0;
    std::uint64_t events = 0;
  };
  // Deletes what is past its keeping at `now` (Unix seconds), kPurgeRows at a time with a pause
  // between; the store's schedule calls it, tests may too.
  boost::asio::awaitable<Result<Purged>> Purge(std::int64_t now);

  // Writes what is left in the backlog (one attempt), ends the store's thread and closes its
  // pool. Nothing may be added afterwards.
  void Close();

 private:
  Store(std::unique_ptr<sql::Database> db, Options options);
  // The first reading, its outcome handed to `first`, then the schedule (a member function, so
  // that its frame owns what it uses once Start() has returned).
  boost::asio::awaitable<void> loadThenRun(std::int64_t now, std::promise<Result<Loaded>> first);
  boost::asio::awaitable<Status> load(std::int64_t now, Loaded& loaded);
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> flush();
  boost::asio::awaitable<void> follow();
  boost::asio::awaitable<void> flushEvents();
  boost::asio::awaitable<void> followEvents();
  boost::asio::awaitable<void> followPause();
  void note(const Status& outcome, std::string_view what);
  // The purges and the reading of the last day's rollups, when they are due (store thread).
  boost::asio::awaitable<void> housekeep();
  boost::asio::awaitable<Result<std::uint64_t>> purgeTable(std::string statement,
                                                           std::int64_t before);
  // The rollups of the periods from `from` up to `to` (0: on), added up per channel.
  boost::asio::awaitable<Result<Tallies>> sumRange(bool hourly, std::int64_t from, std::int64_t to);
  // Reads again the summaries that are due, drops those no longer asked for (store thread).
  boost::asio::awaitable<void> summarize();
  // After `records` were written (by this instance or, as followed, another): a result in a
  // period before the current one makes the summaries of that kind of period due.
  void noteLate(const std::vector<Record>& records);

  // A window's past periods added up: those from `current - span` up to `current`, the
  // current period when it was read. Valid while `current` is still the current period and no
  // late result was noted since its reading began.
  struct Summary {
    bool hourly = true;
    std::int64_t span = 0;
    std::int64_t current = 0;
    std::uint64_t late = 0;
    std::shared_ptr<const Tallies> past;
    std::chrono::steady_clock::time_point readAt;  // when its reading began
    std::chrono::steady_clock::time_point asked;   // last asked for
  };
  // Windows summarised at most; a window not asked for in kSummaryKept goes.
  static constexpr std::size_t kSummaries = 8;
  static constexpr std::chrono::minutes kSummaryKept{15};

  const Options options_;
  const std::string origin_;  // this instance, in the rows it writes
  std::unique_ptr<sql::Database> db_;
  Backlog backlog_;
  EventBacklog eventBacklog_;
  Listener listener_;
  Cursor results_;      // store thread only
  Cursor revocations_;  // store thread only
  Cursor events_;       // store thread only
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> eventsWritten_{0};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  std::chrono::steady_clock::time_point nextPurge_;   // store thread only
  std::chrono::steady_clock::time_point nextRecent_;  // store thread only
  mutable std::mutex pauseMutex_;
  std::optional<Pause> pause_;
  std::uint64_t pauseWrites_ = 0;  // a reading begun before a write keeps nothing
  mutable std::mutex recentMutex_;
  Recent recent_;
  std::mutex summariesMutex_;
  std::vector<Summary> summaries_;
  // Late results noted, of hours and of days.
  std::atomic<std::uint64_t> lateHours_{0};
  std::atomic<std::uint64_t> lateDays_{0};
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  // Last: joined before the rest goes.
  std::thread thread_;
};

}  // namespace tessavi::store
