#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

namespace tessavi::controller {

// POST /api/channel/:id/speed[?model=NAME]: one streaming chat completion to the channel's
// upstream, timed to its first token and its end; `data` gives the figures (null where not
// measured). Spends the channel's tokens; never writes the channel's row.
boost::asio::awaitable<void> MeasureChannelSpeed(App& app, web::Context& c);

}  // namespace tessavi::controller
