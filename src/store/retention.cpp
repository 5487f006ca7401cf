// The store's rollups read back (Sum and the windows' summaries, LastDay) and what it deletes once
// kept long enough (Purge), with the schedule of both on the store's thread (housekeep).

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "common/process_log.h"
#include "store/store.h"

namespace tessavi::store {

namespace {

namespace asio = boost::asio;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Adds up one rollup table per channel over the periods starting in [from, to). A `to` of 0 means
// no upper end, so the running period is included. A channel without rows in the range has no
// entry in the result.
asio::awaitable<Result<Store::Tallies>> Store::sumRange(bool hourly, std::int64_t from,
                                                        std::int64_t to) {
  std::string statement = fmt::format(
      "SELECT `channel_id`, {} FROM `{}` WHERE `start` >= ?{} GROUP BY `channel_id`", SumColumns(),
      hourly ? "rollup_hourly" : "rollup_daily", to != 0 ? " AND `start` < ?" : "");
  Tallies out;
  // The values follow the order of the placeholders: `from` first, then `to` only when the
  // statement carries the second condition.
  std::vector<sql::Value> args{from};
  if (to != 0) {
    args.emplace_back(to);
  }
  auto read = co_await db_->ForEach(
      std::move(statement), std::move(args),
      [&out](const sql::Row& row) { out.emplace(row.Int("channel_id"), TallyOf(row)); });
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  co_return out;
}

// Splits a window into the closed periods, taken from a summary summarize() keeps, and the running
// one, read live. Hourly at 10:20 with `from` at 07:45, `start` is 07:00, `current` 10:00 and
// `span` three hours: the summary covers 07:00 to 10:00 and the live reading the rest. Without a
// usable summary the whole window is read from the table.
asio::awaitable<Result<Store::Tallies>> Store::Sum(bool hourly, std::int64_t from) {
  const std::int64_t now = unixNow();
  const std::int64_t current = hourly ? HourOf(now) : DayOf(now);
  const std::int64_t start = hourly ? HourOf(from) : DayOf(from);
  const std::int64_t span = current - start;
  const std::uint64_t late = (hourly ? lateHours_ : lateDays_).load();
  std::shared_ptr<const Tallies> past;
  // A span of 0 means the window begins in the running period, so there is no closed part to keep.
  if (span > 0) {
    std::lock_guard lock(summariesMutex_);
    auto kept = std::ranges::find_if(
        summaries_, [&](const Summary& s) { return s.hourly == hourly && s.span == span; });
    if (kept != summaries_.end()) {
      kept->asked = std::chrono::steady_clock::now();
      // A summary serves only while it ends where the running period begins and no late record was
      // noted since it was read. Otherwise the sum would miss a period or the late record.
      if (kept->past && kept->current == current && kept->late == late) {
        past = kept->past;
      }
    } else if (summaries_.size() < kSummaries) {
      // The first call only registers the window, with `past` still empty; summarize() fills it
      // for later calls. Once kSummaries windows are registered, further ones are not added and
      // read the table each time.
      Summary wanted;
      wanted.hourly = hourly;
      wanted.span = span;
      wanted.asked = std::chrono::steady_clock::now();
      summaries_.push_back(std::move(wanted));
    }
  }
  if (!past) {
    co_return co_await sumRange(hourly, start, 0);
  }
  // No upper end here: if the hour or day turns during the call, rows of the new period still
  // count.
  auto live = co_await sumRange(hourly, current, 0);
  if (!live) {
    co_return std::unexpected(std::move(live.error()));
  }
  Tallies out = *past;
  // The two parts share no period, so adding them counts nothing twice. A channel found only in
  // the live part starts from an empty tally.
  for (const auto& [id, t] : *live) {
    out[id].Add(t);
  }
  co_return out;
}

// Makes kept summaries stale when a batch holds records of periods already closed. A record from
// yesterday raises both counters, one from an earlier hour of today only the hourly one. One step
// per batch is enough, since the counters are only compared for equality.
void Store::noteLate(const std::vector<Record>& records) {
  const std::int64_t now = unixNow();
  bool hours = false;
  bool days = false;
  for (const Record& r : records) {
    hours = hours || HourOf(r.time) < HourOf(now);
    days = days || DayOf(r.time) < DayOf(now);
  }
  if (hours) {
    lateHours_.fetch_add(1);
  }
  if (days) {
    lateDays_.fetch_add(1);
  }
}

// Refreshes the summaries in three stages: pick the due ones under the lock, read them without it,
// then store each under the lock again. The mutex is thus never held across a co_await, and Sum()
// can go on meanwhile.
asio::awaitable<void> Store::summarize() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Summary> due;
  {
    std::lock_guard lock(summariesMutex_);
    std::erase_if(summaries_, [&](const Summary& s) { return now - s.asked > kSummaryKept; });
    const std::int64_t time = unixNow();
    for (const Summary& s : summaries_) {
      const std::int64_t current = s.hourly ? HourOf(time) : DayOf(time);
      // Besides a turned period or a late record, age makes a summary due: the counters live in
      // this process and do not move for rows other instances write.
      if (!s.past || s.current != current || s.late != (s.hourly ? lateHours_ : lateDays_).load() ||
          now - s.readAt >= options_.recentEvery) {
        due.push_back(s);
      }
    }
  }
  for (Summary& s : due) {
    s.readAt = std::chrono::steady_clock::now();
    // Taken before the reading. A late record noted while the query runs then leaves the counters
    // unequal, and the summary is read again instead of passing as current.
    s.late = (s.hourly ? lateHours_ : lateDays_).load();
    const std::int64_t time = unixNow();
    s.current = s.hourly ? HourOf(time) : DayOf(time);
    // The span stays fixed while its end moves with the clock, so a three-hour summary covers
    // 07:00 to 10:00 and, an hour later, 08:00 to 11:00.
    auto read = co_await sumRange(s.hourly, s.current - s.span, s.current);
    if (!read) {
      continue;  // read again at the next round; meanwhile the calls read the whole window
    }
    auto past = std::make_shared<const Tallies>(std::move(*read));
    std::lock_guard lock(summariesMutex_);
    // Looked up anew by its key, because Sum() may have added entries while the lock was free and
    // moved the others in memory.
    for (Summary& kept : summaries_) {
      if (kept.hourly == s.hourly && kept.span == s.span) {
        kept.current = s.current;
        kept.late = s.late;
        kept.readAt = s.readAt;
        kept.past = std::move(past);
        break;
      }
    }
  }
}

Store::Recent Store::LastDay() const {
  std::lock_guard lock(recentMutex_);
  return recent_;
}

// Deletes in portions of at most kPurgeRows rows, each in its own transaction, so locks are held
// briefly. With two and a half portions of old rows it runs three transactions; the short third
// one ends the loop. An error leaves the earlier portions deleted but returns no count for them.
asio::awaitable<Result<std::uint64_t>> Store::purgeTable(std::string statement,
                                                         std::int64_t before) {
  std::uint64_t deleted = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Result<std::uint64_t> done = 0;
    Status ran = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
      const std::vector<sql::Value> args{before};
      done = tx.Exec(statement, args);
      if (!done) {
        return std::unexpected(done.error());
      }
      return {};
    });
    if (!ran) {
      co_return std::unexpected(std::move(ran.error()));
    }
    // Added only after the transaction succeeded, so a portion that was rolled back is not
    // counted.
    deleted += *done;
    // A stop request is noticed after a portion and returns the partial count as a success; the
    // remaining rows wait for a later purge.
    if (*done < kPurgeRows || stopping_.load()) {
      co_return deleted;
    }
    // Room for the writes between two deletions.
    boost::system::error_code ignored;
    pause.expires_after(kPurgePause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<Result<Store::Purged>> Store::Purge(std::int64_t now) {
  Purged purged;
  struct Step {
    std::string statement;
    std::int64_t before;
    std::uint64_t* count;
  };
  // Each step pairs a statement with the cutoff bound to its placeholder and the counter it fills.
  // The rollup cutoffs start from the beginning of the hour or day, as `start` does. Revocations
  // need no extra time: past `expires` the cookie has run out by itself.
  const std::vector<Step> steps{
      {fmt::format("DELETE FROM `probe_results` WHERE `time` < ? ORDER BY `id` LIMIT {}",
                   kPurgeRows),
       now - options_.retention.count(), &purged.results},
      {fmt::format("DELETE FROM `rollup_hourly` WHERE `start` < ? ORDER BY `start` LIMIT {}",
                   kPurgeRows),
       HourOf(now) - kHourlyKept.count(), &purged.hourly},
      {fmt::format("DELETE FROM `rollup_daily` WHERE `start` < ? ORDER BY `start` LIMIT {}",
                   kPurgeRows),
       DayOf(now) - kDailyKept.count(), &purged.daily},
      {fmt::format("DELETE FROM `revocations` WHERE `expires` < ? ORDER BY `id` LIMIT {}",
                   kPurgeRows),
       now, &purged.revocations},
      // Events as long as the daily rollups: the year they cover and a month more.
      {fmt::format("DELETE FROM `events` WHERE `time` < ? ORDER BY `time` LIMIT {}", kPurgeRows),
       now - kDailyKept.count(), &purged.events},
  };
  // The tables are purged one after another, and the first error skips those that follow.
  for (const Step& step : steps) {
    auto deleted = co_await purgeTable(step.statement, step.before);
    if (!deleted) {
      co_return std::unexpected(std::move(deleted.error()));
    }
    *step.count = *deleted;
  }
  co_return purged;
}

asio::awaitable<void> Store::housekeep() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextRecent_) {
    // Moved on before the reading, so a failed one waits a full interval while LastDay() keeps
    // giving the previous tallies.
    nextRecent_ = now + options_.recentEvery;
    const std::int64_t readAt = unixNow();
    // Going back 23 hours and then to the start of that hour gives 24 hourly periods with the
    // running one: at 10:20 the window begins at 11:00 the day before.
    auto read = co_await sumRange(/*hourly=*/true, HourOf(readAt - 23 * kHour), 0);
    if (read) {
      auto tallies = std::make_shared<const Tallies>(std::move(*read));
      std::lock_guard lock(recentMutex_);
      recent_ = Recent{std::move(tallies), readAt};
    }
  }
  co_await summarize();
  // The time moves on only when the listener agrees, so after a refusal it is asked again at the
  // next call.
  if (now >= nextPurge_ && listener_.mayPurge && listener_.mayPurge()) {
    nextPurge_ = now + options_.purgeEvery;
    auto purged = co_await Purge(unixNow());
    if (!purged) {
      ProcessLog("存储库清理过期数据失败，下次再试: " + purged.error().text);
    } else if (purged->results + purged->hourly + purged->daily + purged->revocations > 0) {
      ProcessLog(fmt::format(
          "存储库已清理过期数据：结果 {} 条、小时汇总 {} 条、日汇总 {} 条、撤销记录 {} 条",
          purged->results, purged->hourly, purged->daily, purged->revocations));
    }
    if (purged && purged->events > 0) {
      ProcessLog(fmt::format("存储库已清理过期事件 {} 条", purged->events));
    }
  }
}

}  // namespace tessavi::store
