#include "controller/auth.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "controller/envelope.h"
#include "json/bind.h"
#include "json/value.h"
#include "model/user.h"
#include "session/middleware.h"

namespace tessavi::controller {

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};

enum class Access { kAllowed, kRefused, kUnknown };

// Whether the account may still use the protected routes: kRefused when it is gone, disabled or
// below LOGIN_MIN_ROLE; kUnknown, with the database's error, when the database could not tell.
boost::asio::awaitable<std::pair<Access, std::string>> accountAccess(App& app,
                                                                     std::int64_t userId) {
  auto user = co_await model::GetUserById(app.Db(), userId);
  if (!user) {
    if (user.error().Is(Errc::kNotFound)) {
      co_return std::pair{Access::kRefused, std::string()};
    }
    co_return std::pair{Access::kUnknown, user.error().text};
  }
  bool allowed = user->Status == 1 && user->Role >= app.LoginMinRole();
  co_return std::pair{allowed ? Access::kAllowed : Access::kRefused, std::string()};
}

void redirectToLogin(web::Context& c) {
  c.Redirect(302, "/login");
  c.Abort();
}

// While the database cannot tell whether the account may pass: neither through nor to the
// sign-in page (which would send a signed-in browser straight back), but 503 -- for the API in
// its envelope, for a page a page that tries again by itself.
void answerDatabaseUnavailable(web::Context& c, std::string_view error) {
  c.response.SetHeader("Retry-After", "5");
  if (c.request.path.starts_with("/api/")) {
    c.Json(503, json::Encode(json::Object{{"message", "数据库暂不可用: " + std::string(error)},
                                          {"success", false}}));
  } else {
    c.Page(503, "unavailable.html", {});
  }
  c.Abort();
}

}  // namespace

boost::asio::awaitable<void> Login(App& app, web::Context& c) {
  auto body =
      json::Bind<LoginRequest>(c.request.body, json::Required("username", &LoginRequest::Username),
                               json::Required("password", &LoginRequest::Password));
  if (!body) {
    AnswerFailure(c, "无效的参数");
    co_return;
  }

  model::User user;
  user.Username = std::move(body->Username);
  user.Password = std::move(body->Password);
  if (auto checked = co_await user.ValidateAndFill(app.Db(), app.Passwords()); !checked) {
    AnswerFailure(c, checked.error().text);
    co_return;
  }
  if (user.Role < app.LoginMinRole()) {
    AnswerFailure(c, "权限不足");
    co_return;
  }

  session::Session& s = session::Get(c);
  s.Set("user_id", user.Id);
  s.Set("username", user.Username);
  s.Set("role", user.Role);
  if (!s.Save()) {
    AnswerFailure(c, "保存会话失败");
    co_return;
  }

  Answer(c,
         {{"data", json::Object{{"id", user.Id}, {"role", user.Role}, {"username", user.Username}}},
          {"message", "登录成功"},
          {"success", true}});
}

boost::asio::awaitable<void> Logout(App&, web::Context& c) {
  session::Session& s = session::Get(c);
  s.Clear();
  // Encoding an empty map cannot fail; the answer is the same either way.
  static_cast<void>(s.Save());
  AnswerSuccess(c, "登出成功");
  co_return;
}

boost::asio::awaitable<void> AuthMiddleware(App& app, web::Context& c) {
  session::Session& s = session::Get(c);
  auto userId = s.Get("user_id");
  if (!userId) {
    redirectToLogin(c);
    co_return;
  }

  // Only sign-in writes user_id, always as an integer.
  std::pair<Access, std::string> access{Access::kRefused, std::string()};
  if (const auto* id = std::get_if<std::int64_t>(&*userId)) {
    access = co_await accountAccess(app, *id);
  }
  if (access.first == Access::kUnknown) {
    answerDatabaseUnavailable(c, access.second);
    co_return;
  }
  if (access.first == Access::kRefused) {
    // The login page sends a session holding user_id on to /dashboard; emptying a session whose
    // account is refused for good keeps the browser from bouncing between the two.
    s.Clear();
    static_cast<void>(s.Save());
    redirectToLogin(c);
    co_return;
  }

  Operator signedIn{std::get<std::int64_t>(*userId), std::nullopt};
  if (auto username = s.Get("username")) {
    if (const auto* name = std::get_if<std::string>(&*username)) {
      signedIn.username = *name;
    }
  }
  auto provided = c.Provide(&signedIn);
  co_await c.Next();
}

}  // namespace tessavi::controller
