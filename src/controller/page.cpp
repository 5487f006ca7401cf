/*
 * Answers the browser pages from the session alone: two handlers choose between redirecting and
 * rendering by whether a user id is stored, and the dashboard is rendered with the session's user
 * name.
 */
#include "controller/page.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session/middleware.h"

namespace tessavi::controller {

namespace {

// Any value under user_id counts, 0 included.
bool signedIn(web::Context& c) {
  return session::Get(c).Get("user_id").has_value();
}

}  // namespace

boost::asio::awaitable<void> IndexPage(web::Context& c) {
  c.Redirect(302, signedIn(c) ? "/dashboard" : "/login");
  co_return;
}

boost::asio::awaitable<void> LoginPage(web::Context& c) {
  if (signedIn(c)) {
    c.Redirect(302, "/dashboard");
    co_return;
  }
  c.Page(200, "login.html", {});
}

boost::asio::awaitable<void> DashboardPage(web::Context& c) {
  std::optional<std::string> username;
  if (auto value = session::Get(c).Get("username")) {
    if (auto* text = std::get_if<std::string>(&*value)) {
      username = std::move(*text);
    }
  }
  // Stays empty when the session holds no name or a value that is not a string; otherwise it views
  // `username`, which must outlive the Page call.
  std::optional<std::string_view> shown;
  if (username) {
    shown = *username;
  }
  c.Page(200, "dashboard.html", {{"username", shown}});
  co_return;
}

}  // namespace tessavi::controller
