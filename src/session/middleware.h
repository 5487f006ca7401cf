#pragma once

#include "session/session.h"
#include "web/context.h"

namespace tessavi::session {

// Gives every request its session handle: creates it, keeps it in the request context while
// the rest of the chain runs, and drops it afterwards. It never reads or writes the cookie
// itself; that happens at the handle's first operation. `store` must outlive the server.
web::Handler Middleware(const Store& store);

// The request's session handle. Asking on a chain without the middleware is a programming error:
// it throws std::logic_error, which the crash guard reports.
Session& Get(web::Context& c);

}  // namespace tessavi::session
