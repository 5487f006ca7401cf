#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

// What the dashboard's view of one channel reads beyond the fleet's routes: the channel's recent
// results and its uptime, each bounded whatever the channel's age.
namespace tessavi::controller {

// GET /api/channel/:id/history: the channel's results as the in-memory history holds them
// (at most 60), oldest first, each as in GET /api/channels/history:
// {"data":[[time,1 or 0,ms,"message","class","kind",ttft_ms,tokens_per_second],...],
// "success":true}. An id that is not a number: "无效的渠道ID".
boost::asio::awaitable<void> GetChannelHistory(App& app, web::Context& c);

// GET /api/channel/:id/uptime: the channel's figures over 24 hours, 7 and 30 days (as in GET
// /api/channels/uptime) and its uptime on each of the last 30 UTC days, oldest first:
// {"data":{"days":[{"rate_limited":n,"results":n,"start":<the day's first second>,
// "uptime":..|null},...],"source":"store"|"memory","windows":{"24h":{..},"30d":{..},"7d":{..}}},
// "success":true}. From the store's hourly and daily rollups (a few point reads of their key),
// or without a store from what the history holds. The channel itself is not looked up: an id
// without results has empty figures.
boost::asio::awaitable<void> GetChannelUptime(App& app, web::Context& c);

}  // namespace tessavi::controller
