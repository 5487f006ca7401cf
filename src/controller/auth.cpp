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
// below LOGIN_MIN_ROLE, kUnknown when the database could not tell.
boost::asio::awaitable<Access> accountAccess(App& app, std::int64_t userId) {
  auto user = co_await model::GetUserById(app.Db(), userId);
  if (!user) {
    co_return user.error().Is(Errc::kNotFound) ? Access::kRefused : Access::kUnknown;
  }
  bool allowed = user->Status == 1 && user->Role >= app.LoginMinRole();
  co_return allowed ? Access::kAllowed : Access::kRefused;
}

void redirectToLogin(web::Context& c) {
  c.Redirect(302, "/login");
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
  Access access = Access::kRefused;
  if (const auto* id = std::get_if<std::int64_t>(&*userId)) {
    access = co_await accountAccess(app, *id);
  }
  if (access != Access::kAllowed) {
    // The login page sends a session holding user_id on to /dashboard; emptying a session whose
    // account is refused for good keeps the browser from bouncing between the two.
    if (access == Access::kRefused) {
      s.Clear();
      static_cast<void>(s.Save());
    }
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
