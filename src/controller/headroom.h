#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

namespace tessavi::controller {

// GET /api/channels/headroom: what each channel's upstream last said of its rate limits, as
// `data`: {"<id>":{"remaining_requests":n|null,"remaining_tokens":n|null,
// "reset_requests_seconds":s|null,"reset_tokens_seconds":s|null,"time":unix},...}, for the
// channels whose answers carried x-ratelimit-* headers since the process started.
boost::asio::awaitable<void> GetChannelsHeadroom(App& app, web::Context& c);

}  // namespace tessavi::controller
