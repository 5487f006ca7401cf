/*
 * Moves results, events, revocations and the sweeps' memory between this process and the SQL
 * tables that its instances share. Open() checks the tables, then Start() reads what they hold
 * into the listener and leaves one thread looping in run(). Add() and AddEvent() put records in
 * backlogs, which that loop empties in transactions before it reads what is new through cursors
 * over the ids. Revoke() and the sweep memory calls bypass the backlogs and run when awaited.
 * Outcomes pass through note(), which keeps the reachable flag. Close() has the loop write once
 * more, joins the thread and then closes the pool.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <future>
#include <iterator>
#include <random>
#include <utility>

#include "common/process_log.h"
#include "store/schema.h"

namespace tessavi::store {

namespace {

namespace asio = boost::asio;

// Rows read back at a time, and how far below the highest id seen each reading goes again (ids
// are handed out before their rows are committed).
constexpr std::size_t kFollowRows = 5000;
// Must stay well below kFollowRows, since ids inside the overlap count towards a reading's LIMIT:
// with 5000 and 1000, at least 4000 rows of a full reading can be new.
constexpr std::int64_t kOverlap = 1000;
// Records handed to the listener at a time while the start's reading streams in.
constexpr std::size_t kLoadChunk = 1000;

// recordOf() looks these up by name, while follow() and load() also need `id` for the cursor and
// follow() needs `origin` to leave out this instance's rows. The INSERT in flush() has a list of
// its own, so a new column has to be added in both places and in recordOf().
constexpr std::string_view kColumns =
    "`id`, `origin`, `channel_id`, `time`, `kind`, `class`, `ok`, `ms`, `ttft_ms`, "
    "`tokens_per_second`, `message`";

// load() uses this list twice, in the inner and in the outer SELECT, so the names have to be valid
// as plain columns of the derived table too.
constexpr std::string_view kEventColumns =
    "`id`, `origin`, `time`, `type`, `channel_id`, `channel_name`, `old_status`, `new_status`, "
    "`who`, `user_id`, `user_name`, `why`, `class`, `message`";
// Events in one INSERT at most.
constexpr std::size_t kEventBatchRows = 500;

// 16 hexadecimal digits that tell this instance's rows from the others'.
std::string newOrigin() {
  // Drawn anew for each Store, so after a restart the rows of the earlier run count as another
  // instance's.
  std::random_device random;
  // random_device gives 32 bits a call, so two calls fill the 64. The first is widened before the
  // shift, because shifting a 32-bit value by 32 is undefined.
  std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
  return fmt::format("{:016x}", bits);
}

Record recordOf(const sql::Row& row) {
  Record r;
  r.channelId = row.Int("channel_id");
  r.time = row.Int("time");
  r.kind = row.Text("kind");
  r.className = row.Text("class");
  r.ok = row.Int("ok") != 0;
  r.milliseconds = row.Int("ms");
  // NULL means not measured and becomes -1 here; flush() turns -1 back into NULL.
  r.ttftMs = row.Get("ttft_ms") ? static_cast<std::int32_t>(row.Int("ttft_ms")) : -1;
  // The decimal is parsed from its text with from_chars, which does not depend on the locale and
  // leaves `value` alone when the text is no number: it then stays -1, not measured.
  if (auto tps = row.Get("tokens_per_second")) {
    float value = -1;
    std::from_chars(tps->data(), tps->data() + tps->size(), value);
    r.tokensPerSecond = value;
  }
  r.message = row.Text("message");
  return r;
}

EventRecord eventOf(const sql::Row& row) {
  EventRecord e;
  e.id = row.Int("id");
  e.time = row.Int("time");
  e.type = row.Text("type");
  e.channelId = row.Int("channel_id");
  e.channelName = row.Text("channel_name");
  e.oldStatus = row.Int("old_status");
  e.newStatus = row.Int("new_status");
  e.who = row.Text("who");
  e.userId = row.Int("user_id");
  e.userName = row.Text("user_name");
  e.why = row.Text("why");
  e.failureClass = row.Text("class");
  e.message = row.Text("message");
  return e;
}

// The speed as the column holds it: one decimal, rounded half away from zero as the history
// shows it, within DECIMAL(9,1); empty for not measured.
std::string speedText(float tokensPerSecond) {
  // The empty text becomes NULL through NULLIF(?, '') in flush().
  if (tokensPerSecond < 0) {
    return "";
  }
  // Rounding is done on whole tenths because formatting alone would round an exact half to even:
  // 12.25 gives 122.5, rounded to 123, hence "12.3", where {:.1f} on 12.25 gives "12.2". The cap
  // of 999,999,999 tenths is 99,999,999.9, the largest value DECIMAL(9,1) holds.
  const double tenths = std::round(static_cast<double>(tokensPerSecond) * 10);
  return fmt::format("{:.1f}", std::min(tenths, 999'999'999.0) / 10);
}

// Drops the value so that note() can take the outcome of any query. The error is copied, not
// moved, so the caller can still return or read it afterwards.
template <class T>
Status statusOf(const Result<T>& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

}  // namespace

// The two backlogs have the same bound but separate room, so a flood of results takes no place
// from the events.
Store::Store(std::unique_ptr<sql::Database> db, Options options)
    : options_(std::move(options)),
      origin_(newOrigin()),
      db_(std::move(db)),
      backlog_(options_.backlog),
      eventBacklog_(options_.backlog),
      results_(kOverlap),
      revocations_(kOverlap),
      // Events become visible in the order of their ids (their writers take `event_order`'s
      // row lock): nothing below the highest id seen can appear later.
      events_(0) {}

// Close() may have run already; it can be repeated. Without it, destroying a thread that is still
// joinable would end the process.
Store::~Store() {
  Close();
}

Result<std::unique_ptr<Store>> Store::Open(const sql::Options& database, Options options) {
  auto opened = sql::Database::Open(database);
  if (!opened) {
    const Error& e = opened.error();
    return Fail(e.code, "连接存储库失败: " + e.text, e.native);
  }
  // The checks run on this one connection, which goes when Open() returns; the schedule and the
  // calls use the pool.
  auto c = (*opened)->OpenDedicated();
  if (!c) {
    return Fail(c.error().code, "连接存储库失败: " + c.error().text, c.error().native);
  }
  auto version = SchemaVersion(**c);
  if (!version) {
    return Fail(version.error().code, "读取存储库版本失败: " + version.error().text);
  }
  // A store that was never initialised reads as version 0 and is refused here too. The rights are
  // tried only after both version checks, when the tables they concern are known to be those of
  // this build.
  if (*version < kSchemaVersion) {
    return Fail(Errc::kRefused,
                fmt::format("存储库未初始化或版本过旧，请先运行 tessavi --init-store（存储库 {} "
                            "的版本是 {}，需要 {}）",
                            database.database, *version, kSchemaVersion));
  }
  if (*version > kSchemaVersion) {
    return Fail(Errc::kRefused,
                fmt::format("存储库 {} 的版本 {} 比这个版本的 tessavi 认识的 {} 新，请升级 tessavi",
                            database.database, *version, kSchemaVersion));
  }
  if (auto missing = MissingRights(**c); !missing.empty()) {
    return Fail(Errc::kRefused,
                fmt::format("存储库权限不足（需要它的表上的 SELECT、INSERT、UPDATE、DELETE）：{}",
                            fmt::join(missing, "；")));
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Store>(new Store(std::move(*opened), std::move(options)));
}

Result<Store::Loaded> Store::Start(Listener listener, std::int64_t now) {
  // Set before the thread exists, so the store's thread reads it without a lock; it must not be
  // replaced later.
  listener_ = std::move(listener);
  std::promise<Result<Loaded>> first;
  auto firstDone = first.get_future();
  // Spawned before the thread calls io_.run(), which would return at once if the context had no
  // work.
  asio::co_spawn(io_, loadThenRun(now, std::move(first)), asio::detached);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store");
    io_.run();
  });
  auto outcome = firstDone.get();
  if (!outcome) {
    // After a failed reading loadThenRun() ends without entering run(), so io_ runs out of work
    // and the thread finishes by itself. Once joined it is no longer joinable, and Close() then
    // skips its stopping part and just closes the pool.
    thread_.join();
  }
  return outcome;
}

asio::awaitable<void> Store::loadThenRun(std::int64_t now, std::promise<Result<Loaded>> first) {
  Loaded loaded;
  Status read = co_await load(now, loaded);
  const bool ok = static_cast<bool>(read);
  // Releases Start() before the schedule begins, as run() returns only at Close(). By now the
  // listener has had everything the first reading found.
  first.set_value(ok ? Result<Loaded>(loaded) : std::unexpected(read.error()));
  if (ok) {
    co_await run();
  }
}

// g++ 12 at -O1 reports this coroutine's frame as freed by a mismatched operator delete;
// Asio's frame class allocates and frees it with its own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> Store::load(std::int64_t now, Loaded& loaded) {
  // The last results of every channel, channel by channel through the index on (channel_id, id):
  // one statement over the whole table (a window over every row) outlasts the read limit once
  // the table holds millions of results.
  std::vector<std::int64_t> channels;
  auto listed = co_await db_->ForEach(
      "SELECT DISTINCT `channel_id` FROM `probe_results`", std::vector<sql::Value>{},
      [&](const sql::Row& row) { channels.push_back(row.Int("channel_id")); });
  if (!listed) {
    co_return Fail(listed.error().code, "读取存储库的结果失败: " + listed.error().text);
  }
  // DESC with LIMIT picks the newest rows, which then have to be turned round for the listener. A
  // channel with the ids 1 to 100 and a perChannel of 60 is read as 100 down to 41 and handed over
  // as 41 up to 100.
  const std::string lastOfChannel = fmt::format(
      "SELECT {} FROM `probe_results` WHERE `channel_id` = ? ORDER BY `id` DESC LIMIT {}", kColumns,
      options_.perChannel);
  std::vector<std::int64_t> ids;  // every id read, for the cursor, which takes them in order
  std::vector<Record> chunk;
  for (std::int64_t channelId : channels) {
    std::vector<Record> newestFirst;
    std::vector<sql::Value> channel{channelId};
    auto read = co_await db_->ForEach(lastOfChannel, std::move(channel), [&](const sql::Row& row) {
      ids.push_back(row.Int("id"));
      newestFirst.push_back(recordOf(row));
    });
    if (!read) {
      // Chunks already handed over stay with the listener, although Start() reports a failure.
      co_return Fail(read.error().code, "读取存储库的结果失败: " + read.error().text);
    }
    loaded.results += newestFirst.size();
    std::move(newestFirst.rbegin(), newestFirst.rend(), std::back_inserter(chunk));
    // Tested after a whole channel, so a channel's results are not split between two calls and a
    // chunk can exceed kLoadChunk: 980 waiting and 60 more make one call with 1040.
    if (chunk.size() >= kLoadChunk) {
      listener_.results(std::exchange(chunk, {}));
    }
  }
  if (!chunk.empty()) {
    listener_.results(std::move(chunk));
  }
  // The channels were read one after the other, so their ids interleave: 5, 9 from one and 3, 7
  // from the next become 3, 5, 7, 9.
  std::ranges::sort(ids);
  for (std::int64_t id : ids) {
    results_.Take(id);
  }
  results_.Settle();

  std::vector<Revocation> revoked;
  auto signedOut = co_await db_->ForEach(
      "SELECT `id`, `signature`, `issued`, `expires` FROM `revocations` ORDER BY `id`",
      std::vector<sql::Value>{}, [&](const sql::Row& row) {
        // The cursor takes expired rows as well, since it follows ids, not validity. The listener
        // gets those that expire strictly after `now`: with now at 1000, 1000 is left out and 1001
        // is kept.
        revocations_.Take(row.Int("id"));
        if (row.Int("expires") > now) {
          revoked.push_back(
              Revocation{row.Text("signature"), row.Int("issued"), row.Int("expires")});
        }
      });
  if (!signedOut) {
    co_return Fail(signedOut.error().code, "读取存储库的撤销记录失败: " + signedOut.error().text);
  }
  revocations_.Settle();
  loaded.revocations = revoked.size();
  if (!revoked.empty()) {
    listener_.revocations(std::move(revoked));
  }

  // The last events, oldest first.
  std::vector<EventRecord> events;
  std::vector<sql::Value> mostEvents{static_cast<std::int64_t>(options_.events)};
  // The inner SELECT finds the newest events, the outer one puts them in ascending order, which
  // both the cursor and the listener rely on.
  auto logged = co_await db_->ForEach(
      fmt::format("SELECT {} FROM (SELECT {} FROM `events` ORDER BY `id` DESC LIMIT ?) AS `e` "
                  "ORDER BY `id`",
                  kEventColumns, kEventColumns),
      std::move(mostEvents), [&](const sql::Row& row) {
        events_.Take(row.Int("id"));
        events.push_back(eventOf(row));
      });
  if (!logged) {
    co_return Fail(logged.error().code, "读取存储库的事件失败: " + logged.error().text);
  }
  events_.Settle();
  loaded.events = events.size();
  // `events` may be left unset in the listener; `results` and `revocations` are called without
  // such a test and have to be set.
  if (!events.empty() && listener_.events) {
    listener_.events(std::move(events));
  }
  // Returns no status, so the pause has no say in whether the start succeeds.
  co_await followPause();
  co_return Status{};
}
#pragma GCC diagnostic pop

asio::awaitable<void> Store::run() {
  auto nextFollow = std::chrono::steady_clock::now() + options_.followEvery;
  // The first purge is a full interval away, so a restart does not purge at once, whereas the last
  // day's rollups are due immediately.
  nextPurge_ = std::chrono::steady_clock::now() + options_.purgeEvery;
  nextRecent_ = std::chrono::steady_clock::now();
  for (;;) {
    boost::system::error_code ignored;
    timer_.expires_after(options_.flushEvery);
    // Close() sets the flag before it posts the cancel. So either the flag is seen here and the
    // wait is skipped, or the cancel runs on this thread once the wait is pending and ends it.
    // Without the test, a cancel that ran during a flush would be lost and a full interval waited.
    if (!stopping_.load()) {
      // redirect_error takes the error of a cancelled wait, which would otherwise be thrown out of
      // the loop.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_await flush();
    co_await flushEvents();
    // Placed after the two flushes, so that a stop still gets one last attempt to write but does
    // no more reading or purging.
    if (stopping_.load()) {
      co_return;
    }
    if (std::chrono::steady_clock::now() >= nextFollow) {
      co_await follow();
      // Counted from the end of the reading, so slow readings do not pile up.
      nextFollow = std::chrono::steady_clock::now() + options_.followEvery;
    }
    co_await housekeep();
  }
}

// Goes on until a batch comes out short or fails. With 45,000 results waiting it makes three
// transactions, of 20,000, 20,000 and 5000 rows, and the last one holds three INSERTs, of 2000,
// 2000 and 1000 rows.
asio::awaitable<void> Store::flush() {
  for (;;) {
    std::vector<Record> batch = backlog_.Take(kFoldRows);
    if (batch.empty()) {
      co_return;
    }
    std::vector<Statement> inserts;
    for (std::size_t from = 0; from < batch.size(); from += kBatchRows) {
      const std::size_t to = std::min(batch.size(), from + kBatchRows);
      Statement& s = inserts.emplace_back();
      s.text =
          "INSERT INTO `probe_results` (`origin`, `channel_id`, `time`, `kind`, `class`, `ok`, "
          "`ms`, `ttft_ms`, `tokens_per_second`, `message`) VALUES ";
      // Ten arguments a row, in the order of the column list and matching the ten placeholders
      // below.
      s.args.reserve((to - from) * 10);
      for (std::size_t i = from; i < to; ++i) {
        const Record& r = batch[i];
        s.text += i == from ? "" : ", ";
        s.text += "(?, ?, ?, ?, ?, ?, ?, NULLIF(?, -1), NULLIF(?, ''), ?)";
        s.args.emplace_back(origin_);
        s.args.emplace_back(r.channelId);
        s.args.emplace_back(r.time);
        s.args.emplace_back(r.kind);
        s.args.emplace_back(r.className);
        s.args.emplace_back(std::int64_t{r.ok ? 1 : 0});
        s.args.emplace_back(r.milliseconds);
        // Any negative value is brought to -1, the one value NULLIF turns into NULL.
        s.args.emplace_back(std::int64_t{r.ttftMs < 0 ? -1 : r.ttftMs});
        s.args.emplace_back(speedText(r.tokensPerSecond));
        s.args.emplace_back(r.message.substr(0, kMessageBytes));
      }
    }
    // The rollups of the batch, written in its transaction: a batch put back is rolled up again
    // when it is written, never twice.
    BatchRollups rollups;
    if (options_.rollupAs) {
      for (const Record& r : batch) {
        // Called once per result, so that its hour and its day always get the same verdict. Three
        // counted results of one channel within an hour add up to one hourly and one daily entry.
        const RollupAs as = options_.rollupAs(r);
        if (as != RollupAs::kNone) {
          rollups.hourly[{r.channelId, HourOf(r.time)}].Add(r, as);
          rollups.daily[{r.channelId, DayOf(r.time)}].Add(r, as);
        }
      }
    }
    std::vector<Statement> upserts = Upserts("rollup_hourly", rollups.hourly);
    for (Statement& daily : Upserts("rollup_daily", rollups.daily)) {
      upserts.push_back(std::move(daily));
    }
    // The first statement that fails ends the function with its error, so raw rows and rollups
    // stand or fall together. The function reads the prepared statements without changing them.
    Status written = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
      for (const auto* statements : {&inserts, &upserts}) {
        for (const Statement& s : *statements) {
          if (auto done = tx.Exec(s.text, s.args); !done) {
            return std::unexpected(std::move(done.error()));
          }
        }
      }
      return {};
    });
    note(written, "写入结果");
    if (!written) {
      // Gives up until the next round instead of looping, which would take the same rows again at
      // once while the store is failing.
      backlog_.PutBack(std::move(batch));
      co_return;
    }
    // After the commit, so that a summary read again because of this note can see the new rollups.
    if (options_.rollupAs) {
      noteLate(batch);
    }
    backlog_.Written(batch.size());
    written_.fetch_add(batch.size());
    // A short batch means the backlog was emptied; a full one may have left more behind.
    if (batch.size() < kFoldRows) {
      co_return;
    }
  }
}

// Works like flush(), but serialises the writers of all instances on one row lock, hands out the
// ids and finally reads the events back.
asio::awaitable<void> Store::flushEvents() {
  bool wrote = false;
  for (;;) {
    std::vector<PendingEvent> batch = eventBacklog_.Take(kEventBatchRows);
    if (batch.empty()) {
      break;
    }
    std::string statement =
        "INSERT INTO `events` (`origin`, `time`, `type`, `channel_id`, `channel_name`, "
        "`old_status`, `new_status`, `who`, `user_id`, `user_name`, `why`, `class`, `message`) "
        "VALUES ";
    std::vector<sql::Value> args;
    // Thirteen arguments a row, in the order of the column list.
    args.reserve(batch.size() * 13);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const EventRecord& e = batch[i].record;
      statement += i == 0 ? "" : ", ";
      statement += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      args.emplace_back(origin_);
      args.emplace_back(e.time);
      args.emplace_back(e.type);
      args.emplace_back(e.channelId);
      args.emplace_back(e.channelName);
      args.emplace_back(e.oldStatus);
      args.emplace_back(e.newStatus);
      args.emplace_back(e.who);
      args.emplace_back(e.userId);
      args.emplace_back(e.userName);
      args.emplace_back(e.why);
      args.emplace_back(e.failureClass);
      args.emplace_back(e.message);
    }
    // The ids are queried only when some event of the batch has a callback, which keeps the lock
    // shorter otherwise.
    const bool wanted = std::ranges::any_of(
        batch, [](const PendingEvent& e) { return static_cast<bool>(e.numbered); });
    std::vector<std::int64_t> ids;
    Status written = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
      // Makes the function repeatable: ids left from an earlier run would make the count differ
      // from the batch's.
      ids.clear();
      // Held until the commit: ids are handed out and become visible in the same order.
      auto locked =
          tx.Find("SELECT `name` FROM `event_order` WHERE `name` = 'events' FOR UPDATE", {});
      if (!locked) {
        return std::unexpected(std::move(locked.error()));
      }
      auto inserted = tx.Exec(statement, args);
      if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      if (wanted) {
        // The batch's ids: nobody else inserts events while the lock is held, and this
        // instance's rows from the first id of the INSERT on are the batch's, in its order.
        const std::vector<sql::Value> from{origin_};
        // After an INSERT of several rows LAST_INSERT_ID() is the id of the first: three events
        // stored as 41, 42 and 43 give 41, and the query returns all three.
        auto numbered = tx.Find(
            "SELECT `id` FROM `events` WHERE `id` >= LAST_INSERT_ID() AND `origin` = ? "
            "ORDER BY `id`",
            from);
        if (!numbered) {
          return std::unexpected(std::move(numbered.error()));
        }
        for (const sql::Row& row : *numbered) {
          ids.push_back(row.Int("id"));
        }
      }
      return {};
    });
    note(written, "写入事件");
    if (!stopping_.load()) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The exchange empties the callback before it is called, so an event that is put back
        // below carries none and its later attempt reports nothing. This runs ahead of
        // followEvents(), so the caller learns the id before the listener gets the event.
        if (auto numbered = std::exchange(batch[i].numbered, {})) {
          numbered(written && ids.size() == batch.size() ? ids[i] : 0);
        }
      }
    }
    if (!written) {
      eventBacklog_.PutBack(std::move(batch));
      // Leaves the loop, not the function: earlier batches of this call may have been written and
      // still have to be read back.
      break;
    }
    eventBacklog_.Written(batch.size());
    eventsWritten_.fetch_add(batch.size());
    wrote = true;
    if (batch.size() < kEventBatchRows) {
      break;
    }
  }
  // This instance's events show once they have their ids: read them back at once.
  if (wrote && !stopping_.load()) {
    co_await followEvents();
  }
}

// Unlike follow(), it does not filter by origin, because this is how the instance's own events
// reach the listener with their ids. A failed reading leaves the cursor where it was, so the next
// one asks for the same rows.
asio::awaitable<void> Store::followEvents() {
  std::string newEvents = fmt::format(
      "SELECT {} FROM `events` WHERE `id` > ? ORDER BY `id` LIMIT {}", kEventColumns, kFollowRows);
  std::vector<sql::Value> fromEvent{events_.From()};
  auto rows = co_await db_->Find(std::move(newEvents), std::move(fromEvent));
  note(statusOf(rows), "读取事件");
  if (!rows) {
    co_return;
  }
  std::vector<EventRecord> fresh;
  for (const sql::Row& row : *rows) {
    if (events_.Take(row.Int("id"))) {
      fresh.push_back(eventOf(row));
    }
  }
  events_.Settle();
  if (!fresh.empty() && listener_.events) {
    listener_.events(std::move(fresh));
  }
}

asio::awaitable<Result<std::vector<SweepCount>>> Store::ReadSweepMemory() {
  auto rows = co_await db_->Find(
      "SELECT `channel_id`, `failures`, `successes`, `disabled_by_sweep` FROM `sweep_memory`");
  note(statusOf(rows), "读取扫描记录");
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<SweepCount> counts;
  counts.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    counts.push_back(SweepCount{row.Int("channel_id"), row.Int("failures"), row.Int("successes"),
                                row.Int("disabled_by_sweep") != 0});
  }
  co_return counts;
}

// Both lists are taken by value, so the coroutine's frame owns them while the transaction runs.
// The replacements come first: a channel in both lists ends up without a row.
asio::awaitable<Status> Store::WriteSweepMemory(std::vector<SweepCount> changed,
                                                std::vector<std::int64_t> cleared) {
  if (changed.empty() && cleared.empty()) {
    co_return Status{};
  }
  Status written = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
    // REPLACE needs INSERT and DELETE, the rights the service has on its tables.
    for (std::size_t from = 0; from < changed.size(); from += kBatchRows) {
      // 4500 changed rows make three statements, of 2000, 2000 and 500 rows.
      const std::size_t to = std::min(changed.size(), from + kBatchRows);
      std::string statement =
          "REPLACE INTO `sweep_memory` (`channel_id`, `failures`, `successes`, "
          "`disabled_by_sweep`) VALUES ";
      std::vector<sql::Value> args;
      args.reserve((to - from) * 4);
      for (std::size_t i = from; i < to; ++i) {
        statement += i == from ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
        args.emplace_back(changed[i].channelId);
        args.emplace_back(changed[i].failures);
        args.emplace_back(changed[i].successes);
        args.emplace_back(std::int64_t{changed[i].disabledBySweep ? 1 : 0});
      }
      if (auto replaced = tx.Exec(statement, args); !replaced) {
        return std::unexpected(std::move(replaced.error()));
      }
    }
    for (std::size_t from = 0; from < cleared.size(); from += kBatchRows) {
      const std::size_t to = std::min(cleared.size(), from + kBatchRows);
      // Built inside the loop, so an empty `cleared` sends nothing; IN () would be a syntax error.
      std::string statement = "DELETE FROM `sweep_memory` WHERE `channel_id` IN (";
      std::vector<sql::Value> args;
      args.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) {
        statement += i == from ? "?" : ", ?";
        args.emplace_back(cleared[i]);
      }
      statement += ")";
      if (auto deleted = tx.Exec(statement, args); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    return {};
  });
  note(written, "写入扫描记录");
  co_return written;
}

asio::awaitable<void> Store::follow() {
  std::string newResults =
      fmt::format("SELECT {} FROM `probe_results` WHERE `id` > ? ORDER BY `id` LIMIT {}", kColumns,
                  kFollowRows);
  std::vector<sql::Value> fromResult{results_.From()};
  auto rows = co_await db_->Find(std::move(newResults), std::move(fromResult));
  note(statusOf(rows), "读取结果");
  if (rows) {
    std::vector<Record> fresh;
    for (const sql::Row& row : *rows) {
      // Take() comes first so that the cursor also records this instance's rows. With the origin
      // tested first, their ids would be skipped.
      if (results_.Take(row.Int("id")) && row.Text("origin") != origin_) {
        fresh.push_back(recordOf(row));
      }
    }
    results_.Settle();
    if (!fresh.empty()) {
      // Has to precede the listener's call, which moves the records away.
      noteLate(fresh);
      listener_.results(std::move(fresh));
    }
  }
  std::string newRevocations = fmt::format(
      "SELECT `id`, `signature`, `issued`, `expires` FROM `revocations` WHERE `id` > ? ORDER BY "
      "`id` LIMIT {}",
      kFollowRows);
  std::vector<sql::Value> fromRevocation{revocations_.From()};
  // Runs even if the results could not be read; each reading has its own outcome and its own
  // cursor.
  auto revoked = co_await db_->Find(std::move(newRevocations), std::move(fromRevocation));
  note(statusOf(revoked), "读取撤销记录");
  if (revoked) {
    std::vector<Revocation> fresh;
    for (const sql::Row& row : *revoked) {
      if (revocations_.Take(row.Int("id"))) {
        fresh.push_back(Revocation{row.Text("signature"), row.Int("issued"), row.Int("expires")});
      }
    }
    revocations_.Settle();
    if (!fresh.empty()) {
      listener_.revocations(std::move(fresh));
    }
  }
  co_await followEvents();
  co_await followPause();
}

void Store::note(const Status& outcome, std::string_view what) {
  const bool ok = static_cast<bool>(outcome);
  // The exchange sets the flag and tells the previous state in one step, as the store's thread and
  // callers of Revoke() may report at the same time. Only a change is logged: success, failure,
  // failure, success gives two lines.
  const bool was = reachable_.exchange(ok);
  if (was && !ok) {
    ProcessLog(fmt::format("存储库不可用（{}失败）：结果先留在内存中，最多 {} 条: {}", what,
                           options_.backlog, outcome.error().text));
  } else if (!was && ok) {
    ProcessLog(fmt::format("存储库已恢复，还有 {} 条结果待写入", backlog_.Size()));
  }
}

void Store::Add(Record record) {
  backlog_.Push(std::move(record));
}

void Store::AddEvent(EventRecord event, std::function<void(std::int64_t id)> numbered) {
  eventBacklog_.Push(PendingEvent{std::move(event), std::move(numbered)});
}

// Nothing is queued here: a failure goes back to the caller, who has to decide whether to try
// again. The revocation's `id` is stored in the column `signature`, from which load() and follow()
// fill it again.
asio::awaitable<Status> Store::Revoke(Revocation revocation) {
  Status stored = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
    // A cookie signed out twice (on two instances) is one revocation.
    const std::vector<sql::Value> args{revocation.id, revocation.issued, revocation.expires};
    auto inserted = tx.Exec(
        "INSERT IGNORE INTO `revocations` (`signature`, `issued`, `expires`) VALUES (?, ?, ?)",
        args);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return {};
  });
  note(stored, "写入撤销记录");
  co_return stored;
}

// The values are read one by one while the store's thread goes on, so they need not belong to the
// same moment.
Store::Counts Store::Stats() const {
  Counts c;
  c.backlog = backlog_.Size();
  c.written = written_.load();
  c.dropped = backlog_.Dropped();
  c.eventBacklog = eventBacklog_.Size();
  c.eventsWritten = eventsWritten_.load();
  c.eventsDropped = eventBacklog_.Dropped();
  c.reachable = reachable_.load();
  return c;
}

void Store::WriteMetrics(metrics::Exposition& out) const {
  // One reading of the counters serves the whole output. As doubles they stay exact up to 2^53.
  const Counts c = Stats();
  out.Family(
      "tessavi_store_up", "gauge",
      "Whether the store answered its last statement (writing, reading back, a revocation).");
  out.Sample("tessavi_store_up", c.reachable ? 1 : 0);
  out.Family("tessavi_store_backlog", "gauge", "Results waiting to be written to the store.");
  out.Sample("tessavi_store_backlog", static_cast<double>(c.backlog));
  out.Family("tessavi_store_results_written_total", "counter",
             "Results this instance wrote to the store.");
  out.Sample("tessavi_store_results_written_total", static_cast<double>(c.written));
  out.Family("tessavi_store_results_dropped_total", "counter",
             "Results dropped because the backlog was full while the store could not be written.");
  out.Sample("tessavi_store_results_dropped_total", static_cast<double>(c.dropped));
  out.Family("tessavi_store_event_backlog", "gauge", "Events waiting to be written to the store.");
  out.Sample("tessavi_store_event_backlog", static_cast<double>(c.eventBacklog));
  out.Family("tessavi_store_events_written_total", "counter",
             "Events this instance wrote to the store.");
  out.Sample("tessavi_store_events_written_total", static_cast<double>(c.eventsWritten));
  out.Family("tessavi_store_events_dropped_total", "counter",
             "Events dropped because the backlog was full while the store could not be written.");
  out.Sample("tessavi_store_events_dropped_total", static_cast<double>(c.eventsDropped));
}

void Store::Close() {
  // False if Start() was not called or failed, or if Close() ran before; what is in the backlogs
  // is then not written.
  if (thread_.joinable()) {
    stopping_.store(true);
    // The timer belongs to the store's thread and must not be touched from another, so the cancel
    // is posted to it.
    asio::post(io_, [this] { timer_.cancel(); });
    // Waits for the last flush, which still needs the pool; hence db_ is closed further down.
    thread_.join();
    // Events left unwritten keep no callback beyond Close(): what they hold (an executor of an
    // I/O context, say) may go before the store does.
    std::vector<PendingEvent> left = eventBacklog_.Take(eventBacklog_.Size());
    for (PendingEvent& e : left) {
      e.numbered = nullptr;
    }
    // Put back so that Stats() still counts them as waiting.
    eventBacklog_.PutBack(std::move(left));
  }
  // A plain flag, so Close() may be repeated, as the destructor does, but not called from two
  // threads at once.
  if (!closed_) {
    closed_ = true;
    db_->Close();
  }
}

}  // namespace tessavi::store
