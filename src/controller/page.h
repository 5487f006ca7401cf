#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/context.h"

// The handlers that serve the two pages. They look only at the session, never at the database.
namespace tessavi::controller {

// GET /: to the dashboard when the session holds a user id, else to the sign-in page.
boost::asio::awaitable<void> IndexPage(web::Context& c);
// GET /login: to the dashboard when the session holds a user id, else the sign-in page.
boost::asio::awaitable<void> LoginPage(web::Context& c);
// GET /dashboard (behind the access gate): the dashboard with the session's user name.
boost::asio::awaitable<void> DashboardPage(web::Context& c);

}  // namespace tessavi::controller
