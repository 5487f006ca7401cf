/*
 * Answers two questions about one channel: its recent results, taken directly from the in-memory
 * history, and its uptime by day and by window. For uptime, tallies keyed by the start of their
 * hour or UTC day come from the store, or from the history when no store is configured. Both
 * sources feed the same function, so the JSON has one shape and only its `source` member tells
 * them apart.
 */
#include "controller/channel_detail.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/stored.h"
#include "controller/envelope.h"
#include "controller/params.h"
#include "controller/uptime.h"
#include "json/writer.h"
#include "probe/history.h"
#include "store/rollup.h"
#include "store/store.h"

namespace tessavi::controller {

namespace {

constexpr std::int64_t kHours = 24;  // the hours of the shortest window
constexpr std::int64_t kDays = 30;   // the days of the daily bar and of the longest window

// Tallies by the start of their period.
using Periods = std::map<std::int64_t, store::Tally>;

// The first seconds of the `count` periods (hours or UTC days) up to the one that holds `now`.
std::vector<std::int64_t> periodStarts(bool hourly, std::int64_t count, std::int64_t now) {
  const std::int64_t step = hourly ? store::kHour : store::kDay;
  const std::int64_t last = hourly ? store::HourOf(now) : store::DayOf(now);
  std::vector<std::int64_t> starts;
  starts.reserve(static_cast<std::size_t>(count));
  // Counts down so that the oldest start comes first and the unfinished current period last. With
  // 24 hours and `now` at 10:30, `i` runs from 23 to 0 and gives 11:00 yesterday up to 10:00
  // today.
  for (std::int64_t i = count - 1; i >= 0; --i) {
    starts.push_back(last - i * step);
  }
  return starts;
}

// The history's entries of the channel from `from` on, as tallies per hour or UTC day.
Periods fromMemory(std::int64_t channelId, const std::vector<probe::ProbeHistory::Entry>& entries,
                   bool hourly, std::int64_t from) {
  Periods periods;
  for (const probe::ProbeHistory::Entry& e : entries) {
    if (e.time >= from) {
      const std::int64_t start = hourly ? store::HourOf(e.time) : store::DayOf(e.time);
      // The first entry of a period creates its empty tally here; a period without results has no
      // key.
      periods[start].Add(ToRecord(channelId, e), RollupAsOf(e));
    }
  }
  return periods;
}

std::string answer(std::string_view source, const Periods& hours, const Periods& days,
                   std::int64_t now) {
  std::string out;
  out.reserve(3000);
  json::Writer w(out);
  w.BeginObject().Key("days").BeginArray();
  for (std::int64_t start : periodStarts(false, kDays, now)) {
    const auto at = days.find(start);
    // A day without a tally still gets its element, so the bar has 30 days whatever the source
    // returned.
    const store::Tally t = at == days.end() ? store::Tally{} : at->second;
    w.BeginObject().Key("rate_limited").Int(t.apart).Key("results").Int(t.probes);
    w.Key("start").Int(start).Key("uptime");
    if (auto uptime = t.Uptime()) {
      // Rounded to four decimals: 2/3 becomes 6666.67, then 6667, then 0.6667.
      w.Double(std::round(*uptime * 10000) / 10000);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray().Key("source").String(source).Key("windows").BeginObject();
  // Written in the byte order of their names: "24h", "30d", "7d".
  std::map<std::string_view, store::Tally> windows;
  for (const UptimeWindow& window : kUptimeWindows) {
    // Creates the window's sum before looking for tallies, so a window without results is still
    // written.
    store::Tally& sum = windows[window.name];
    const std::int64_t from = UptimeWindowStart(window, now);
    for (const auto& [start, t] : window.hourly ? hours : days) {
      // A period counts whole or not at all, by its start: one that began before `from` is left
      // out even if it reaches into the window.
      if (start >= from) {
        sum.Add(t);
      }
    }
  }
  for (const auto& [name, t] : windows) {
    w.Key(name);
    WriteUptimeFigures(w, t);
  }
  w.EndObject().EndObject();
  return out;
}

}  // namespace

boost::asio::awaitable<void> GetChannelHistory(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    AnswerFailure(c, "无效的渠道ID");
    co_return;
  }
  AnswerData(c, app.History().Json(*id));
}

boost::asio::awaitable<void> GetChannelUptime(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    AnswerFailure(c, "无效的渠道ID");
    co_return;
  }
  // Read once and passed on: `answer` works out the days again, and a second clock reading past
  // midnight would look for other keys.
  const std::int64_t now = probe::UnixNow();
  const std::vector<std::int64_t> hourStarts = periodStarts(true, kHours, now);
  const std::vector<std::int64_t> dayStarts = periodStarts(false, kDays, now);
  store::Store* stored = app.Stored();
  if (stored == nullptr) {
    const auto entries = app.History().Of(*id);
    AnswerData(c, answer("memory", fromMemory(*id, entries, true, hourStarts.front()),
                         fromMemory(*id, entries, false, dayStarts.front()), now));
    co_return;
  }
  // A store that fails is reported to the caller; the history stands in only where there is no
  // store.
  auto hours = co_await stored->ChannelPeriods(*id, true, hourStarts);
  if (!hours) {
    AnswerFailure(c, "读取存储库失败");
    co_return;
  }
  auto days = co_await stored->ChannelPeriods(*id, false, dayStarts);
  if (!days) {
    AnswerFailure(c, "读取存储库失败");
    co_return;
  }
  AnswerData(c, answer("store", *hours, *days, now));
}

}  // namespace tessavi::controller
