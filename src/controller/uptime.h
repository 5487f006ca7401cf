#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "app/app.h"
#include "json/writer.h"
#include "metrics/exposition.h"
#include "store/rollup.h"
#include "web/context.h"

// Uptime and response times of every channel over a window, from the store's rollups or, without
// a store, from what the in-memory history holds.
namespace tessavi::controller {

// The windows the uptime routes answer for: 24 hours from the hourly rollups, 7 and 30 UTC days
// from the daily ones, the current hour or day included.
struct UptimeWindow {
  std::string_view name;
  bool hourly;           // from the hourly rollups, else the daily ones
  std::int64_t periods;  // hours or UTC days, the current one included
};
inline constexpr std::array<UptimeWindow, 3> kUptimeWindows{
    {{"24h", true, 24}, {"7d", false, 7}, {"30d", false, 30}}};

// The first second the window covers at `now`: the start of its first hour or UTC day.
std::int64_t UptimeWindowStart(const UptimeWindow& w, std::int64_t now);

// One channel's figures over a window as the uptime routes write them: {"p50_ms":..,"p95_ms":..,
// "rate_limited":n,"results":n,"tokens_per_second_p50":..,"ttft_p50_ms":..,"uptime":..}.
void WriteUptimeFigures(json::Writer& w, const store::Tally& t);

// GET /api/channels/uptime?window=24h|7d|30d (24h when absent; any other value: "无效的参数"):
// {"data":{"channels":{"<id>":{"p50_ms":..,"p95_ms":..,"rate_limited":n,"results":n,
// "tokens_per_second_p50":..|null,"ttft_p50_ms":..|null,"uptime":0.9583|null},...},
// "source":"store"|"memory","window":"24h"},"success":true}.
boost::asio::awaitable<void> GetChannelsUptime(App& app, web::Context& c);

// tessavi_channel_uptime_ratio{id,window="24h"} from the store's last reading of the day's
// rollups (read on the store's thread at most once a minute); nothing without a store.
void WriteUptimeGauges(App& app, metrics::Exposition& out);

}  // namespace tessavi::controller
