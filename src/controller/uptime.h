#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "metrics/exposition.h"
#include "web/context.h"

// Uptime and response times of every channel over a window, from the store's rollups or, without
// a store, from what the in-memory history holds.
namespace tessavi::controller {

// GET /api/channels/uptime?window=24h|7d|30d (24h when absent; any other value: "无效的参数"):
// {"data":{"channels":{"<id>":{"p50_ms":..,"p95_ms":..,"rate_limited":n,"results":n,
// "tokens_per_second_p50":..|null,"ttft_p50_ms":..|null,"uptime":0.9583|null},...},
// "source":"store"|"memory","window":"24h"},"success":true}.
boost::asio::awaitable<void> GetChannelsUptime(App& app, web::Context& c);

// tessavi_channel_uptime_ratio{id,window="24h"} from the store's last reading of the day's
// rollups (read on the store's thread at most once a minute); nothing without a store.
void WriteUptimeGauges(App& app, metrics::Exposition& out);

}  // namespace tessavi::controller
