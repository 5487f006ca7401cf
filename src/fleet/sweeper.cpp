#include "fleet/sweeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/awaitable.h"
#include "common/log_text.h"
#include "common/process_log.h"
#include "json/value.h"
#include "probe/probe.h"
#include "sql/connection.h"
#include "sql/database.h"

namespace tessavi::fleet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The lock's connection is pinged this often, and the server ends it after this long without a
// word: a host that vanished without closing it frees the lock within that time.
constexpr std::chrono::seconds kLockKeepAlive{30};
constexpr int kLockWaitTimeoutSeconds = 120;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A notice of a status change, shorter than Webhook::kBodyBound: the name cut to kNoticeNameBytes
// and the message to kKeptMessageBytes, less when its escapes would make the notice too long.
constexpr std::size_t kNoticeNameBytes = 1024;

std::string statusChange(std::string_view event, const model::Channel& channel, std::int64_t from,
                         std::int64_t to, std::string_view message,
                         probe::FailureClass failureClass) {
  const std::string name = probe::CutAtCharacter(channel.Name, kNoticeNameBytes);
  const std::int64_t time = probe::UnixNow();
  for (std::size_t limit = probe::kKeptMessageBytes;; limit /= 2) {
    std::string notice =
        json::Encode(json::Object{{"class", probe::Name(failureClass)},
                                  {"event", event},
                                  {"id", channel.Id},
                                  {"message", probe::CutAtCharacter(message, limit)},
                                  {"name", name},
                                  {"new_status", to},
                                  {"old_status", from},
                                  {"time", time}});
    if (notice.size() < Webhook::kBodyBound || limit == 0) {
      return notice;
    }
  }
}

}  // namespace

Sweeper::Sweeper(SweepSettings settings, sql::Database& db, probe::Prober& prober,
                 httpclient::Client& client, std::string lockName)
    : settings_(std::move(settings)),
      db_(db),
      prober_(prober),
      webhook_(settings_.webhookUrl, client),
      lockName_(std::move(lockName)),
      lockWorker_(WorkerPool::Options{"sweep-lock", 0, 1, std::chrono::minutes(5)}) {}

Sweeper::~Sweeper() = default;

void Sweeper::Start(const asio::any_io_executor& executor) {
  strand_.emplace(asio::make_strand(executor));
  if (settings_.interval.count() == 0) {
    return;
  }
  asio::co_spawn(*strand_, schedule(), asio::detached);
  asio::co_spawn(*strand_, keepLockAlive(), asio::detached);
}

void Sweeper::Stop() {
  stopping_.store(true, std::memory_order_relaxed);
}

void Sweeper::Close() {
  stopping_.store(true, std::memory_order_relaxed);
  lockWorker_.Close();
  lockConnection_.reset();  // no worker is left to touch it
  strand_.reset();          // before the I/O context it belongs to goes
}

Sweeper::Counts Sweeper::Stats() const {
  std::lock_guard lock(countsMutex_);
  return counts_;
}

void Sweeper::notify(std::string json) {
  if (strand_) {
    webhook_.Post(*strand_, std::move(json));
  }
}

// ---- The lock, on its own worker -------------------------------------------------------------

bool Sweeper::lockConnectionReady() {
  if (lockConnection_) {
    return true;
  }
  auto opened = db_.OpenDedicated();
  if (!opened) {
    return false;
  }
  auto timeout = (*opened)->Control(
      fmt::format("SET SESSION wait_timeout = {}", kLockWaitTimeoutSeconds), true);
  if (!timeout) {
    return false;
  }
  lockConnection_ = std::move(*opened);
  return true;
}

bool Sweeper::lockHeld() {
  if (!lockConnection_) {
    return false;
  }
  auto held =
      lockConnection_->Run("SELECT IS_USED_LOCK(?) = CONNECTION_ID() AS held", {lockName_}, true);
  if (!held) {
    lockConnection_.reset();  // gone with its connection, or in an unknown state
    return false;
  }
  return !held->rows.empty() && held->rows.front().Int("held") == 1;
}

bool Sweeper::takeLock() {
  if (!lockConnectionReady()) {
    return false;
  }
  auto taken = lockConnection_->Run("SELECT GET_LOCK(?, 0) AS taken", {lockName_}, true);
  if (!taken) {
    lockConnection_.reset();
    return false;
  }
  return !taken->rows.empty() && taken->rows.front().Int("taken") == 1;
}

asio::awaitable<bool> Sweeper::holdLock() {
  bool holds = co_await lockWorker_.Run([this] { return lockHeld() || takeLock(); });
  std::lock_guard lock(countsMutex_);
  if (holds != counts_.holdsLock) {
    ProcessLog(holds ? "已取得渠道扫描锁：本实例负责定时扫描" : "未持有渠道扫描锁：由其他实例扫描");
  }
  counts_.holdsLock = holds;
  co_return holds;
}

asio::awaitable<void> Sweeper::keepLockAlive() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kLockKeepAlive);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) {
      co_return;
    }
    co_await lockWorker_.Run([this] {
      if (lockConnection_ && !lockConnection_->Ping()) {
        lockConnection_.reset();
      }
      return 0;
    });
  }
}

// ---- Scheduled sweeps ------------------------------------------------------------------------

asio::awaitable<void> Sweeper::schedule() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + settings_.interval;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || stopping_.load(std::memory_order_relaxed)) {
      co_return;
    }
    if (co_await holdLock()) {
      co_await sweepScheduled();
    }
    // Ticks that came while the sweep ran are skipped.
    next += settings_.interval;
    while (next <= Clock::now()) {
      next += settings_.interval;
      std::lock_guard lock(countsMutex_);
      ++counts_.ticksSkipped;
    }
  }
}

asio::awaitable<void> Sweeper::sweepScheduled() {
  std::vector<std::int64_t> statuses{1, 3};
  auto channels = co_await model::GetChannelsWithStatus(db_, std::move(statuses));
  if (!channels) {
    ProcessLog("渠道扫描未能开始：读取渠道失败: " + LogSafe(channels.error().text));
    co_return;
  }
  co_await Sweep(std::move(*channels));
}

asio::awaitable<Sweeper::Report> Sweeper::Sweep(std::vector<model::Channel> channels) {
  const auto started = Clock::now();
  Report report;
  report.probed = channels.size();
  sweeping_.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    std::atomic<int>& sweeping;
    ~Done() { sweeping.fetch_sub(1, std::memory_order_relaxed); }
  } done{sweeping_};

  // The probes, at most `concurrency` at once; every worker runs on this coroutine's executor.
  // Each result is folded in as it arrives: the sweep keeps what its decisions need, and the
  // message (cut at the probe) only of a channel this sweep may disable.
  struct Seen {
    bool success = false;
    std::int64_t milliseconds = 0;
    std::string message;
    probe::FailureClass failureClass = probe::FailureClass::kOk;
  };
  std::vector<Seen> seen(channels.size());
  std::size_t next = 0, running = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer allDone(ex, Clock::time_point::max());
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < channels.size() && !stopping_.load(std::memory_order_relaxed)) {
      std::size_t i = next++;
      const model::Channel& channel = channels[i];
      auto result = co_await prober_.Probe(channel, probe::ChooseModel(std::nullopt, channel),
                                           probe::Prober::Use::kSweep);
      seen[i].success = result.outcome.success;
      seen[i].milliseconds = result.milliseconds;
      seen[i].failureClass = result.outcome.failureClass;
      if (!result.outcome.success && channel.Status == 1 && settings_.disableAfter > 0) {
        auto counted = failuresInARow_.find(channel.Id);
        std::size_t inARow = (counted == failuresInARow_.end() ? 0 : counted->second) + 1;
        if (inARow >= settings_.disableAfter) {
          seen[i].message = std::move(result.outcome.message);
        }
      }
    }
    if (--running == 0) {
      allDone.cancel();
    }
  };
  const std::size_t workers =
      std::min(std::max<std::size_t>(1, settings_.concurrency), channels.size());
  for (std::size_t w = 0; w < workers; ++w) {
    ++running;
    asio::co_spawn(ex, worker(), asio::detached);
  }
  if (workers > 0) {
    co_await allDone.async_wait(kTuple);
  }
  if (stopping_.load(std::memory_order_relaxed)) {
    co_return report;  // cut short by a stop: what it saw decides nothing
  }

  // What the results mean for the channels' statuses.
  std::vector<std::size_t> toDisable, toEnable;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const model::Channel& channel = channels[i];
    const bool success = seen[i].success;
    report.failed += success ? 0 : 1;
    if (channel.Status == 1) {
      if (success) {
        failuresInARow_.erase(channel.Id);
      } else if (++failuresInARow_[channel.Id] >= settings_.disableAfter &&
                 settings_.disableAfter > 0) {  // counted also when disabling is off
        toDisable.push_back(i);
      }
    } else if (channel.Status == 3 && success) {
      bool ours = disabledHere_.contains(channel.Id);
      if (settings_.reenable == SweepSettings::Reenable::kAll ||
          (settings_.reenable == SweepSettings::Reenable::kOwn && ours)) {
        toEnable.push_back(i);
      }
    }
  }
  // More than half failed: the sweeping host itself is likely cut off. Nothing is disabled.
  if (report.failed * 2 > report.probed && !toDisable.empty()) {
    report.valveHeld = true;
    ProcessLog(fmt::format("渠道扫描中 {} 个测试有 {} 个失败，超过一半：本次不自动禁用任何渠道",
                           report.probed, report.failed));
    notify(json::Encode(json::Object{{"event", "sweep_mostly_failed"},
                                     {"failed", static_cast<std::int64_t>(report.failed)},
                                     {"probed", static_cast<std::int64_t>(report.probed)},
                                     {"time", probe::UnixNow()}}));
    toDisable.clear();
  }
  // A change that fails (the database) leaves the sweep's memory as it was, so that the next
  // sweep tries it again: the count of failures stays, and so does the channel's mark as ours.
  std::uint64_t disableFailed = 0, enableFailed = 0;
  for (std::size_t i : toDisable) {
    const model::Channel& channel = channels[i];
    auto changed = co_await channel.ChangeStatus(db_, 1, 3);
    if (!changed) {
      ++disableFailed;
      ProcessLog(fmt::format("自动禁用渠道 #{} {} 失败，下次扫描重试：{}", channel.Id,
                             LogSafe(channel.Name), LogSafe(changed.error().text)));
    } else if (*changed) {
      disabledHere_.insert(channel.Id);
      failuresInARow_.erase(channel.Id);
      report.disabled.push_back(channel.Id);
      const std::string& message = seen[i].message;
      ProcessLog(fmt::format("自动禁用渠道 #{} {}：连续 {} 次扫描测试失败，最后一次：{}（{}）",
                             channel.Id, LogSafe(channel.Name), settings_.disableAfter,
                             LogSafe(message), probe::Name(seen[i].failureClass)));
      notify(statusChange("channel_disabled", channel, 1, 3, message, seen[i].failureClass));
    }
  }
  for (std::size_t i : toEnable) {
    const model::Channel& channel = channels[i];
    auto changed = co_await channel.ChangeStatus(db_, 3, 1);
    if (!changed) {
      ++enableFailed;
      ProcessLog(fmt::format("自动启用渠道 #{} {} 失败，下次扫描重试：{}", channel.Id,
                             LogSafe(channel.Name), LogSafe(changed.error().text)));
    } else if (*changed) {
      disabledHere_.erase(channel.Id);
      report.enabled.push_back(channel.Id);
      ProcessLog(fmt::format("自动启用渠道 #{} {}：扫描测试成功（{:.3f} 秒）", channel.Id,
                             LogSafe(channel.Name),
                             static_cast<double>(seen[i].milliseconds) / 1000.0));
      notify(statusChange("channel_enabled", channel, 3, 1, "", probe::FailureClass::kOk));
    }
  }

  const double seconds = secondsSince(started);
  ProcessLog(fmt::format("渠道扫描完成：测试 {} 个，成功 {} 个，失败 {} 个，用时 {:.1f} 秒",
                         report.probed, report.probed - report.failed, report.failed, seconds));
  {
    std::lock_guard lock(countsMutex_);
    ++counts_.sweeps;
    counts_.probes += report.probed;
    counts_.probeFailures += report.failed;
    counts_.disabled += report.disabled.size();
    counts_.enabled += report.enabled.size();
    counts_.disableFailed += disableFailed;
    counts_.enableFailed += enableFailed;
    counts_.valveHeld += report.valveHeld ? 1 : 0;
    counts_.lastSeconds = seconds;
    counts_.totalSeconds += seconds;
  }
  co_return report;
}

}  // namespace tessavi::fleet
