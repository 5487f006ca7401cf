/*
 * Answers liveness with a constant, and readiness from the stop flag and a database ping.
 */
#include "controller/health.h"

namespace tessavi::controller {

boost::asio::awaitable<void> Healthz(web::Context& c) {
  c.Data(200, "text/plain; charset=utf-8", "ok\n");
  co_return;
}

boost::asio::awaitable<void> Readyz(App& app, web::Context& c) {
  // Tested before the ping as well, so that a stopping process answers without waiting for the
  // database.
  if (app.Stopping()) {
    c.Data(503, "text/plain; charset=utf-8", "stopping\n");
    co_return;
  }
  if (auto ping = co_await app.Db().Ping(); !ping) {
    c.Data(503, "text/plain; charset=utf-8", "not ready\n");
    co_return;
  }
  if (app.Stopping()) {  // the stop came while the database was asked
    c.Data(503, "text/plain; charset=utf-8", "stopping\n");
    co_return;
  }
  c.Data(200, "text/plain; charset=utf-8", "ok\n");
}

}  // namespace tessavi::controller
