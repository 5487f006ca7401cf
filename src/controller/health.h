#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

// Health checks for balancers and service managers: no session, no data beyond ok / not ok.
namespace tessavi::controller {

// GET /healthz: 200 "ok" while the process serves.
boost::asio::awaitable<void> Healthz(web::Context& c);
// GET /readyz: 200 "ok" when a round trip to the database succeeds, else 503 "not ready";
// 503 "stopping" once a graceful stop has begun, so that balancers send no more.
boost::asio::awaitable<void> Readyz(App& app, web::Context& c);

}  // namespace tessavi::controller
