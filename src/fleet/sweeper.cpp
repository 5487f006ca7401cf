/*
 * Probes the channels, has Decide judge the results, writes the planned status changes and reports
 * them, on a timer or for a caller of Sweep. On each tick the schedule first makes sure of the
 * shared lock, then reads the stored memory if that hasn't been done since this instance took
 * over, and only then sweeps. The schedule and the lock's pings share one strand, while the lock
 * calls themselves run on a worker. memory_ is what one sweep hands to the next; a sweep that is
 * stopped or paused leaves it unchanged.
 */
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
#include "probe/speed.h"
#include "sql/database.h"

namespace tessavi::fleet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The lock's connection is pinged this often, and the server ends it after this long without a
// word: a host that vanished without closing it frees the lock within that time.
constexpr std::chrono::seconds kLockKeepAlive{30};
// Has to stay well above the ping interval: at 120 against 30 seconds, one late or lost ping
// doesn't yet cost the lock.
constexpr std::chrono::seconds kLockWaitTimeout{120};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The event a notice records.
Event eventOf(const Notice& notice) {
  Event event;
  event.time = probe::UnixNow();
  event.type = notice.type;
  event.channelId = notice.channelId;
  event.channelName = notice.channelName;
  event.oldStatus = notice.oldStatus;
  event.newStatus = notice.newStatus;
  event.who = "sweep";
  event.why = notice.why;
  event.failureClass = notice.failureClass;
  event.message = notice.message;
  return event;
}

// The valve's notice: the figures it counted, and the event's members.
std::string valveNotice(const Notice& notice, const Event& event) {
  return json::Encode(json::Object{{"event", notice.webhookEvent},
                                   {"event_id", event.id},
                                   {"failed", static_cast<std::int64_t>(notice.failed)},
                                   {"probed", static_cast<std::int64_t>(notice.probed)},
                                   {"time", event.time},
                                   {"type", event.type},
                                   {"user_id", nullptr},
                                   {"user_name", nullptr},
                                   {"who", event.who},
                                   {"why", event.why}});
}

}  // namespace

// settings is moved from first, so webhook_ reads the member instead. Members are built in the
// order of their declaration, so settings_ has to be declared before webhook_.
Sweeper::Sweeper(SweepSettings settings, sql::Database& db, probe::Prober& prober,
                 probe::SpeedMeter& speed, httpclient::Client& client, EventLog& events,
                 std::string lockName)
    : settings_(std::move(settings)),
      db_(db),
      prober_(prober),
      speed_(speed),
      webhook_(settings_.webhookUrl, client),
      events_(events),
      lock_(db, std::move(lockName), kLockWaitTimeout),
      lockWorker_(WorkerPool::Options{"sweep-lock", 0, 1, std::chrono::minutes(5)}) {}

Sweeper::~Sweeper() = default;

void Sweeper::Start(const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(strandMutex_);
    // Made even when no schedule runs, because notify posts webhooks on it.
    strand_.emplace(asio::make_strand(executor));
  }
  if (settings_.interval.count() == 0) {
    return;
  }
  asio::co_spawn(*strand_, schedule(), asio::detached);
  asio::co_spawn(*strand_, keepLockAlive(), asio::detached);
}

void Sweeper::Stop() {
  // Only raises a flag: the schedule sees it at its next tick and a sweep before each further
  // channel, so probes under way still finish.
  stopping_.store(true, std::memory_order_relaxed);
}

void Sweeper::Close() {
  stopping_.store(true, std::memory_order_relaxed);
  lockWorker_.Close();
  lock_.Close();  // no worker is left to touch it
  std::lock_guard lock(strandMutex_);
  strand_.reset();  // before the I/O context it belongs to goes
}

Sweeper::Counts Sweeper::Stats() const {
  std::lock_guard lock(countsMutex_);
  return counts_;
}

void Sweeper::notify(std::string json) {
  // Held across Post so that Close can't take the strand away meanwhile; after Close the notice is
  // dropped.
  std::lock_guard lock(strandMutex_);
  if (strand_) {
    webhook_.Post(*strand_, std::move(json));
  }
}

// ---- The lock --------------------------------------------------------------------------------

asio::awaitable<bool> Sweeper::holdLock() {
  // The lock is used on the worker, so a slow database doesn't hold up the strand. countsMutex_ is
  // taken only afterwards, as it mustn't be held across a co_await.
  bool holds = co_await lockWorker_.Run([this] { return lock_.HoldOrTake(); });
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
      lock_.KeepAlive();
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
    // If the stored memory can't be read, this tick passes without a sweep and the next one tries
    // again; sweeping without it would ignore the streaks stored there.
    if (co_await holdLock()) {
      if (co_await readKeptMemory()) {
        co_await sweepScheduled();
      }
    } else {
      keptRead_ = false;  // another instance sweeps: what it remembers is read when this one
                          // takes over again
    }
    // Ticks that came while the sweep ran are skipped.
    next += settings_.interval;
    // Keeps to the grid of the first tick. With 60-second intervals, a tick at 0 whose sweep ends
    // at 150 moves next to 60, 120 and 180, and counts two skipped ticks.
    while (next <= Clock::now()) {
      next += settings_.interval;
      std::lock_guard lock(countsMutex_);
      ++counts_.ticksSkipped;
    }
  }
}

asio::awaitable<bool> Sweeper::readKeptMemory() {
  if (!keeper_.read || keptRead_) {
    co_return true;
  }
  auto read = co_await keeper_.read();
  if (!read) {
    ProcessLog("渠道扫描推迟：读取存储库中的扫描记录失败: " + LogSafe(read.error().text));
    co_return false;
  }
  // kept_ is the state last known to be stored, which writeKeptMemory passes along with the new
  // one. announced isn't taken over from it.
  kept_ = std::move(*read);
  memory_.failuresInARow = kept_.failuresInARow;
  memory_.successesInARow = kept_.successesInARow;
  memory_.disabledHere = kept_.disabledHere;
  keptRead_ = true;
  co_return true;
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

// ---- A sweep: fan-out, decide, apply, report ---------------------------------------------------

asio::awaitable<Sweeper::Report> Sweeper::Sweep(std::vector<model::Channel> channels) {
  const auto started = Clock::now();
  sweeping_.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    std::atomic<int>& sweeping;
    ~Done() { sweeping.fetch_sub(1, std::memory_order_relaxed); }
  } done{sweeping_};

  // channels is held by value in this coroutine's frame, so the references that the probes and
  // apply take stay valid across their waits.
  std::vector<ProbeSeen> results = co_await probeAll(channels);
  // Channels that no worker reached still have a default ProbeSeen, whose success is false; Decide
  // would take them for failures.
  if (stopping_.load(std::memory_order_relaxed)) {
    Report cut;  // cut short by a stop: what it saw decides nothing
    cut.probed = channels.size();
    co_return cut;
  }
  Plan plan = Decide(channels, results, memory_, settings_.policy);
  // Asked after the probes, so a pause that began during them still holds the changes back, and
  // before memory_ is replaced.
  if (auto pause = paused_ ? paused_() : std::nullopt) {
    co_return reportPaused(std::move(plan), *pause, secondsSince(started));
  }
  // Has to come before apply, which settles each change in memory_; the write to the store follows
  // apply, so it saves the settled state.
  memory_ = std::move(plan.memory);
  const Applied applied = co_await apply(channels, plan);
  co_await writeKeptMemory();
  co_return report(plan, applied, secondsSince(started));
}

// g++ 12 at -O1 reports this coroutine's frame, once inlined into Sweep, as freed by a
// mismatched operator delete; Asio's frame class allocates and frees it with its own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Sweeper::writeKeptMemory() {
  if (!keeper_.write) {
    co_return;
  }
  SweepMemory kept = kept_;
  SweepMemory now = memory_;
  Status written = co_await keeper_.write(std::move(kept), std::move(now));
  if (written) {
    // Moves on only after a successful write; until then the next sweep passes the same old state
    // with its newer memory.
    kept_ = memory_;
  } else {
    ProcessLog("扫描记录未能写入存储库，下次扫描重试: " + LogSafe(written.error().text));
  }
}
#pragma GCC diagnostic pop

// How a sweep probes one channel.
asio::awaitable<ProbeSeen> Sweeper::probeOne(const model::Channel& channel) {
  if (settings_.streamProbe) {
    auto measured = co_await speed_.Measure(channel, probe::ChooseModel(std::nullopt, channel));
    co_return ProbeSeen{measured.success, measured.failureClass, measured.totalMs,
                        probe::CutAtCharacter(measured.message, probe::kKeptMessageBytes)};
  }
  auto result = co_await prober_.Probe(channel, probe::ChooseModel(std::nullopt, channel),
                                       probe::Prober::Use::kSweep);
  co_return ProbeSeen{result.outcome.success, result.outcome.failureClass, result.milliseconds,
                      std::move(result.outcome.message)};
}

// The probes, at most `concurrency` at once; every worker runs on this coroutine's executor.
// Each result keeps its message only where the sweep may disable the channel.
asio::awaitable<std::vector<ProbeSeen>> Sweeper::probeAll(
    const std::vector<model::Channel>& channels) {
  std::vector<ProbeSeen> results(channels.size());
  // Plain integers do as long as the executor runs one handler at a time, as a strand does.
  std::size_t next = 0, running = 0;
  auto ex = co_await asio::this_coro::executor;
  // Serves as a signal: it doesn't expire by itself, and the last worker's cancel wakes the wait
  // below.
  asio::steady_timer allDone(ex, Clock::time_point::max());
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < channels.size() && !stopping_.load(std::memory_order_relaxed)) {
      // Claimed with no co_await since the check above, so no two workers get the same channel.
      const std::size_t i = next++;
      ProbeSeen seen = co_await probeOne(channels[i]);
      // memory_ has to be the state that Decide gets, so that both calls of MayDisable agree and
      // no message that a notice needs is thrown away.
      if (!MayDisable(channels[i], seen, memory_, settings_.policy)) {
        seen.message.clear();
        seen.message.shrink_to_fit();
      }
      results[i] = std::move(seen);
    }
    if (--running == 0) {
      allDone.cancel();
    }
  };
  // A concurrency of 0 counts as 1, and there are no more workers than channels: 8 for 3 channels
  // gives 3. Without channels it's 0, and the wait is skipped because no worker would end it.
  const std::size_t workers =
      std::min(std::max<std::size_t>(1, settings_.concurrency), channels.size());
  for (std::size_t w = 0; w < workers; ++w) {
    ++running;
    asio::co_spawn(ex, worker(), asio::detached);
  }
  if (workers > 0) {
    co_await allDone.async_wait(kTuple);
  }
  co_return results;
}

// Each change is one guarded UPDATE; the memory settles as it went (a failed one is tried again
// by the next sweep).
asio::awaitable<Sweeper::Applied> Sweeper::apply(const std::vector<model::Channel>& channels,
                                                 const Plan& plan) {
  Applied applied;
  for (const Change& change : plan.changes) {
    const model::Channel& channel = channels[change.index];
    // The outer result tells whether the statement ran, the inner bool whether the row still had
    // the status from.
    auto changed = co_await channel.ChangeStatus(db_, change.from, change.to);
    if (!changed) {
      Settle(memory_, change, Written::kFailed);
      (change.to == 3 ? applied.disableFailed : applied.enableFailed) += 1;
      applied.failedLines.push_back(fmt::format(
          "{}渠道 #{} {} 失败，下次扫描重试：{}", change.to == 3 ? "自动禁用" : "自动启用",
          channel.Id, LogSafe(channel.Name), LogSafe(changed.error().text)));
      continue;
    }
    Settle(memory_, change, *changed ? Written::kChanged : Written::kRefused);
    if (*changed) {
      // Points into plan, which has to outlive applied; Sweep holds both until report is done.
      applied.made.push_back(&change.notice);
    }
  }
  co_return applied;
}

void Sweeper::send(const Notice& notice) {
  ProcessLog(notice.logLine);
  Event event = eventOf(notice);
  if (!webhook_.Enabled()) {
    events_.Record(std::move(event));
    return;
  }
  // The webhook body needs the id that the event log assigns, so it's built in this callback.
  // notice and event are captured by value, so the callback doesn't depend on the plan still being
  // there.
  events_.Record(event, [this, notice, event](std::int64_t id) mutable {
    event.id = id;
    notify(notice.channelId == 0 ? valveNotice(notice, event)
                                 : StatusNotice(notice.webhookEvent, event));
  });
}

Sweeper::Report Sweeper::report(const Plan& plan, const Applied& applied, double seconds) {
  Report out;
  out.probed = plan.probed;
  out.failed = plan.failed;
  out.valveHeld = plan.valveHeld;
  out.kept = plan.kept;
  for (const std::string& line : applied.failedLines) {
    ProcessLog(line);
  }
  for (const Notice& notice : plan.notices) {
    send(notice);
  }
  for (const Notice* notice : applied.made) {
    (notice->newStatus == 3 ? out.disabled : out.enabled).push_back(notice->channelId);
    send(*notice);
  }
  ProcessLog(fmt::format("渠道扫描完成：测试 {} 个，成功 {} 个，失败 {} 个，用时 {:.1f} 秒",
                         out.probed, out.probed - out.failed, out.failed, seconds));
  std::lock_guard lock(countsMutex_);
  ++counts_.sweeps;
  counts_.probes += out.probed;
  counts_.probeFailures += out.failed;
  counts_.disabled += out.disabled.size();
  counts_.enabled += out.enabled.size();
  counts_.disableFailed += applied.disableFailed;
  counts_.enableFailed += applied.enableFailed;
  counts_.valveHeld += out.valveHeld ? 1 : 0;
  counts_.lastSeconds = seconds;
  counts_.totalSeconds += seconds;
  return out;
}

// Paused, the plan's changes are held back and its notices (valve, kept, dry run) not sent;
// the memory is left as it was, so that what the pause's sweeps saw counts for nothing after it.
Sweeper::Report Sweeper::reportPaused(Plan plan, const PauseSeen& pause, double seconds) {
  // Counted before the changes are cleared. Changes go to 3 or to 1, so the others are enablings:
  // 5 held with 2 disables leaves 3.
  const auto disables = static_cast<std::size_t>(
      std::ranges::count_if(plan.changes, [](const Change& change) { return change.to == 3; }));
  const std::size_t held = plan.changes.size();
  ProcessLog(fmt::format(
      "渠道扫描处于维护暂停中（至 {}，由 {} 暂停）：未改变任何渠道状态，暂缓 {} 项自动变更"
      "（禁用 {} 个，启用 {} 个）",
      LocalDateTime(pause.until), LogSafe(pause.by), held, disables, held - disables));
  plan.changes.clear();
  plan.notices.clear();
  // The sweep still counts in the statistics with its probes and failures; the empty Applied adds
  // no changes.
  Report out = report(plan, Applied{}, seconds);
  out.paused = true;
  out.heldBack = held;
  return out;
}

}  // namespace tessavi::fleet
