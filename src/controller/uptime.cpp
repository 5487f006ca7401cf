/*
 * Computes uptime and response-time figures per channel and writes them as JSON or as Prometheus
 * gauges. The JSON route turns the window's name into a start time, then takes tallies either from
 * the store's rollups or from the in-memory history folded into the same tally type, so one writer
 * formats both. The gauges bypass that path and use the store's latest daily reading without
 * waiting for a query.
 */
#include "controller/uptime.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/stored.h"
#include "controller/envelope.h"
#include "json/writer.h"
#include "probe/history.h"
#include "store/rollup.h"

namespace tessavi::controller {

namespace {

// `scale` sets the decimals kept: 10000 turns 0.95833 into 0.9583, 10 keeps one decimal and 1
// rounds to a whole number. An absent value becomes null, so it can't be mistaken for a measured
// 0.
void optionalNumber(json::Writer& w, std::optional<double> value, double scale) {
  if (value) {
    w.Double(std::round(*value * scale) / scale);
  } else {
    w.Null();
  }
}

std::string answer(const UptimeWindow& window, std::string_view source,
                   const std::map<std::int64_t, store::Tally>& tallies) {
  // Ids in ascending order of their text, as every JSON object of the service is written.
  std::map<std::string, const store::Tally*> ordered;
  // Text order puts "10" before "9", unlike the numeric order of `tallies`. The pointers refer
  // into `tallies`, which must stay unchanged until the writing is done.
  for (const auto& [id, t] : tallies) {
    ordered.emplace(std::to_string(id), &t);
  }
  std::string out;
  out.reserve(64 + ordered.size() * 140);
  json::Writer w(out);
  w.BeginObject().Key("channels").BeginObject();
  for (const auto& [id, t] : ordered) {
    w.Key(id);
    WriteUptimeFigures(w, *t);
  }
  w.EndObject();
  w.Key("source").String(source).Key("window").String(window.name).EndObject();
  return out;
}

// What the in-memory history holds from `from` on, as tallies.
std::map<std::int64_t, store::Tally> fromMemory(const probe::ProbeHistory& history,
                                                std::int64_t from) {
  std::map<std::int64_t, store::Tally> tallies;
  history.ForEach([&](std::int64_t channelId, const probe::ProbeHistory::Entry& e) {
    const store::RollupAs as = RollupAsOf(e);
    // Skipped entries must leave before `tallies[channelId]` is touched, since that creates a
    // tally; this way a channel with nothing to count is absent from the answer.
    if (e.time < from || as == store::RollupAs::kNone) {
      return;
    }
    store::Record r;
    r.ok = e.success;
    r.milliseconds = e.milliseconds;
    r.ttftMs = e.ttftMs;
    r.tokensPerSecond = e.tokensPerSecond;
    tallies[channelId].Add(r, as);
  });
  return tallies;
}

}  // namespace

std::int64_t UptimeWindowStart(const UptimeWindow& w, std::int64_t now) {
  // One period less is subtracted because the current one counts too: at 14:30 UTC, 24 hourly
  // periods start at 15:00 the day before, 23 hours before 14:00.
  return w.hourly ? store::HourOf(now) - (w.periods - 1) * store::kHour
                  : store::DayOf(now) - (w.periods - 1) * store::kDay;
}

// The keys are written by hand in ascending byte order, so a new figure has to be inserted at its
// sorted place. Latency and first-token times are read against the millisecond bounds, speeds
// against their own.
void WriteUptimeFigures(json::Writer& w, const store::Tally& t) {
  w.BeginObject();
  w.Key("p50_ms");
  optionalNumber(w, store::Quantile(t.latency, store::kMsBounds, 0.5), 1);
  w.Key("p95_ms");
  optionalNumber(w, store::Quantile(t.latency, store::kMsBounds, 0.95), 1);
  w.Key("rate_limited").Int(t.apart);
  w.Key("results").Int(t.probes);
  w.Key("tokens_per_second_p50");
  optionalNumber(w, store::Quantile(t.speed, store::kSpeedBounds, 0.5), 10);
  w.Key("ttft_p50_ms");
  optionalNumber(w, store::Quantile(t.ttft, store::kMsBounds, 0.5), 1);
  w.Key("uptime");
  optionalNumber(w, t.Uptime(), 10000);
  w.EndObject();
}

boost::asio::awaitable<void> GetChannelsUptime(App& app, web::Context& c) {
  // The default is the first entry of the table, so 24h has to stay in front. An empty `window=`
  // counts as absent and keeps it.
  const UptimeWindow* window = kUptimeWindows.data();
  if (auto text = c.request.Query("window"); text && !text->empty()) {
    // Cleared before the search, so a name that matches no entry ends as null and is refused
    // below.
    window = nullptr;
    for (const UptimeWindow& w : kUptimeWindows) {
      if (*text == w.name) {
        window = &w;
      }
    }
  }
  if (window == nullptr) {
    AnswerFailure(c, "无效的参数");
    co_return;
  }
  const std::int64_t from = UptimeWindowStart(*window, probe::UnixNow());
  store::Store* stored = app.Stored();
  if (stored == nullptr) {
    AnswerData(c, answer(*window, "memory", fromMemory(app.History(), from)));
    co_return;
  }
  // `hourly` also fixed how `from` was aligned, so the rollups summed and the start of the window
  // agree.
  auto tallies = co_await stored->Sum(window->hourly, from);
  if (!tallies) {
    AnswerFailure(c, "读取存储库失败");
    co_return;
  }
  AnswerData(c, answer(*window, "store", *tallies));
}

void WriteUptimeGauges(App& app, metrics::Exposition& out) {
  store::Store* stored = app.Stored();
  if (stored == nullptr) {
    return;
  }
  const store::Store::Recent recent = stored->LastDay();
  out.Family("tessavi_channel_uptime_ratio", "gauge",
             "Share of each channel's probes that succeeded (rate-limited ones left out), from the "
             "store's hourly rollups, read at most once a minute.");
  // The family is already declared at this point, so it is exposed even while the store has no
  // reading to give samples from.
  if (!recent.tallies) {
    return;
  }
  out.ReserveMore(recent.tallies->size(), 64);
  for (const auto& [id, t] : *recent.tallies) {
    // A channel without an uptime gets no sample; writing 0 would look like a total outage.
    if (auto uptime = t.Uptime()) {
      const std::string label = std::to_string(id);
      out.Sample("tessavi_channel_uptime_ratio", {{"id", label}, {"window", "24h"}}, *uptime);
    }
  }
}

}  // namespace tessavi::controller
