#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"
#include "web/engine.h"

// Figures for monitoring: the requests, probes, channels, sweeps, pools and the process.
namespace tessavi::controller {

// GET /metrics, in the Prometheus text format; only with "Authorization: Bearer <METRICS_TOKEN>"
// (else 401 with WWW-Authenticate: Bearer). Registered only when the token is set.
boost::asio::awaitable<void> Metrics(App& app, web::Context& c);

// Observes every request the engine serves, into app.Requests().
void ObserveRequest(App& app, const web::Engine::Observation& seen);

}  // namespace tessavi::controller
