#pragma once

#include <chrono>

#include "app/app.h"
#include "web/server.h"

namespace tessavi::service {

// The serve step of start-up as a service runs it: listens and serves (web::ListenAndServe);
// tells the service manager "ready" once the port listens and feeds its watchdog while the I/O
// threads are alive (both only under a manager that asks, see notify.h); on the first SIGTERM or
// SIGINT stops gracefully (/readyz answers 503, no new connections, idle ones closed, requests in
// flight and a running sweep given up to `shutdownTimeout`), then closes the application's
// threads and the database pool. Returns the exit status: 0 after a stop, 1 when the port could
// not be opened. A second signal ends the process at once with status 1.
int ServeUntilStopped(web::Server& server, App& app, const ListenAddress& listen,
                      std::chrono::seconds shutdownTimeout);

}  // namespace tessavi::service
