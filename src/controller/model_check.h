#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

namespace tessavi::controller {

// POST /api/channel/:id/models/test?model=NAME: the probe of one model of a channel (the model
// chosen as the test button's probe chooses it), recorded in the history as kind "model" and not
// in the channel's row. Answers the probe's message and time, and in `data` the failure class
// and the model asked for: {"data":{"class":"ok","model":"x"},"message":"","success":true,
// "time":1.234}.
boost::asio::awaitable<void> TestChannelModel(App& app, web::Context& c);

}  // namespace tessavi::controller
