#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "web/context.h"

// Sign-in, sign-out and the access gate in front of the protected routes.
namespace tessavi::controller {

// POST /api/login: checks {username, password} against the users table and, for an enabled
// account whose role reaches LOGIN_MIN_ROLE, writes user_id, username (as typed) and role into
// the session cookie. A failed sign-in leaves the session as it was.
boost::asio::awaitable<void> Login(App& app, web::Context& c);

// GET /api/logout: empties the session. A cookie (a signed empty map) is written only when the
// session held something.
boost::asio::awaitable<void> Logout(App& app, web::Context& c);

// The signed-in operator a request runs for: what the access gate offers the handlers after it
// (web::Context::Find<Operator>()).
struct Operator {
  std::int64_t id = 0;
  std::optional<std::string> username;  // absent when the session holds none
  std::string storedName;               // the account's user name as the gate loaded it
};

// The client address of a request as sign-in throttling counts it: the request log's client
// address (web::ClientAddress with TRUSTED_PROXIES), IPv6 by its /64.
std::string ClientAddress(const App& app, const web::Request& request);

// Refuses requests for the API that a browser made from another site's page (Sec-Fetch-Site:
// cross-site, or without that header an Origin of "null" or of another host and port than the
// Host header) with 403 and "拒绝跨站请求", before the session and the gate run. Requests
// without either header (scripts, curl) pass, as do page navigations, routes outside /api/ and
// unknown paths. The guard takes the place of `next` in the chain (the session middleware) and
// runs it for every request it lets through, so the chains keep their length.
web::Handler CrossSiteGuard(web::Handler next);

// The access gate: lets a request through only when its session holds a user_id whose account
// still exists, is enabled and has a role of at least LOGIN_MIN_ROLE; otherwise answers the 302
// redirect to /login, API routes included. A session whose account is refused for good (gone,
// disabled, demoted) is emptied with that redirect; a database error leaves it alone.
boost::asio::awaitable<void> AuthMiddleware(App& app, web::Context& c);

}  // namespace tessavi::controller
