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

}  // namespace tessavi::controller
