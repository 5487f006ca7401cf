#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/context.h"

// Sign-in, sign-out and the access gate in front of the protected routes.
namespace controller {

// POST /api/login: checks {username, password} against the users table and, for an enabled
// account whose role reaches LOGIN_MIN_ROLE, writes user_id, username (as typed) and role into
// the session cookie. A failed sign-in leaves the session as it was.
boost::asio::awaitable<void> Login(web::Context& c);

// GET /api/logout: empties the session. A cookie (a signed empty map) is written only when the
// session held something.
boost::asio::awaitable<void> Logout(web::Context& c);

// The access gate: lets a request through only when its session holds a user_id whose account
// still exists, is enabled and has a role of at least LOGIN_MIN_ROLE; otherwise answers the 302
// redirect to /login, API routes included. A session whose account is refused for good (gone,
// disabled, demoted) is emptied with that redirect; a database error leaves it alone. Offers the
// request-scoped values "user_id" (std::int64_t) and "username" (std::string, absent when the
// session has none).
boost::asio::awaitable<void> AuthMiddleware(web::Context& c);

}  // namespace controller
