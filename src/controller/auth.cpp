#include "controller/auth.h"

#include <cstdint>
#include <string>
#include <variant>

#include "config/login_role.h"
#include "controller/envelope.h"
#include "json/bind.h"
#include "json/value.h"
#include "model/user.h"
#include "session/middleware.h"

namespace controller {

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};

// Whether the account may still use the protected routes; a database error counts as no.
boost::asio::awaitable<bool> mayOperate(std::int64_t userId) {
  auto user = co_await model::GetUserById(userId);
  co_return user && user->Status == 1 && user->Role >= config::LoginMinRole();
}

}  // namespace

boost::asio::awaitable<void> Login(web::Context& c) {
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
  if (auto checked = co_await user.ValidateAndFill(); !checked) {
    AnswerFailure(c, checked.error().text);
    co_return;
  }
  if (user.Role < config::LoginMinRole()) {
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

boost::asio::awaitable<void> Logout(web::Context& c) {
  session::Session& s = session::Get(c);
  s.Clear();
  // Encoding an empty map cannot fail; the answer is the same either way.
  static_cast<void>(s.Save());
  AnswerSuccess(c, "登出成功");
  co_return;
}

boost::asio::awaitable<void> AuthMiddleware(web::Context& c) {
  session::Session& s = session::Get(c);
  auto userId = s.Get("user_id");
  // Only sign-in writes user_id, always as an integer.
  const std::int64_t* id = userId ? std::get_if<std::int64_t>(&*userId) : nullptr;
  bool allowed = false;
  if (id) allowed = co_await mayOperate(*id);
  if (!allowed) {
    c.Redirect(302, "/login");
    c.Abort();
    co_return;
  }

  c.Set("user_id", *id);
  if (auto username = s.Get("username")) {
    if (const auto* name = std::get_if<std::string>(&*username)) c.Set("username", *name);
  }
  co_await c.Next();
}

}  // namespace controller
