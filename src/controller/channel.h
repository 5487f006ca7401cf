#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

// The channel API: list, status change and probe, each answering in the API envelope.
namespace tessavi::controller {

// GET /api/channels: every channel, highest id first, as `data`.
boost::asio::awaitable<void> GetChannels(App& app, web::Context& c);
// PUT /api/channel/:id/status with {"status": 1 or 2}: enables or disables one channel.
boost::asio::awaitable<void> UpdateChannelStatus(App& app, web::Context& c);
// GET /api/channel/:id/test[?model=NAME]: probes the channel's upstream (controller/probe.cpp).
boost::asio::awaitable<void> TestChannel(App& app, web::Context& c);

// PUT /api/channels/status with {"ids": [...], "status": 1 or 2}: enables or disables 1 to 1000
// channels at once, all or none; `data` gives the count of channels matched.
boost::asio::awaitable<void> UpdateChannelsStatus(App& app, web::Context& c);
// GET /api/channels/history: the last probe results of every channel this process probed, as
// `data`: {"<id>":[[time,ok,milliseconds,"message"],...],...}.
boost::asio::awaitable<void> GetChannelsHistory(App& app, web::Context& c);

}  // namespace tessavi::controller
