#include "controller/auth.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/ip.h"
#include "common/text.h"
#include "controller/envelope.h"
#include "json/bind.h"
#include "json/value.h"
#include "model/user.h"
#include "session/middleware.h"
#include "web/request_log.h"

namespace tessavi::controller {

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};

enum class Access { kAllowed, kRefused, kUnknown };

struct AccountAccess {
  Access access = Access::kRefused;
  std::string error;       // kUnknown: the database's error
  std::string storedName;  // kAllowed: the account's user name as stored
};

// Whether the account may still use the protected routes: kRefused when it is gone, disabled,
// below LOGIN_MIN_ROLE or its password changed since the session's sign-in (`credential` no
// longer matches its stored hash); kUnknown, with the database's error, when the database could
// not tell.
boost::asio::awaitable<AccountAccess> accountAccess(App& app, std::int64_t userId,
                                                    std::string_view credential) {
  auto user = co_await model::GetUserById(app.Db(), userId);
  if (!user) {
    if (user.error().Is(Errc::kNotFound)) {
      co_return AccountAccess{};
    }
    co_return AccountAccess{Access::kUnknown, user.error().text, std::string()};
  }
  bool allowed = user->Status == 1 && user->Role >= app.LoginMinRole() &&
                 app.Sessions().CredentialMatches(user->Password, credential);
  if (!allowed) {
    co_return AccountAccess{};
  }
  co_return AccountAccess{Access::kAllowed, std::string(), std::move(user->Username)};
}

// The authority ("host[:port]", lower case, without the scheme's default port) of an origin
// ("http://host:port"), or of a Host header when `scheme` is given.
std::string authority(std::string_view text, std::string_view scheme) {
  std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  if (text.ends_with(defaultPort)) {
    text.remove_suffix(defaultPort.size());
  }
  return AsciiLower(text);
}

// What the browser says of a request: made by another site's page (Fetch Metadata), or,
// where it does not say, coming from an origin other than the one it is addressed to.
bool crossSite(const web::Request& request) {
  if (auto site = request.Header("Sec-Fetch-Site")) {
    return EqualsIgnoreAsciiCase(TrimBlanks(*site), "cross-site");
  }
  auto origin = request.Header("Origin");
  if (!origin) {
    return false;  // scripts and tools send neither
  }
  std::string_view o = TrimBlanks(*origin);
  std::size_t colon = o.find("://");
  if (o == "null" || colon == std::string_view::npos) {
    return true;
  }
  std::string_view scheme = o.substr(0, colon);
  std::string_view host = request.Header("Host").value_or("");
  return authority(o.substr(colon + 3), scheme) != authority(TrimBlanks(host), scheme);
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
    AnswerFailure(c, 503, "数据库暂不可用: " + std::string(error));
  } else {
    c.Page(503, "unavailable.html", {});
  }
  c.Abort();
}

}  // namespace

boost::asio::awaitable<void> Login(App& app, web::Context& c) {
  const std::string address = ClientAddress(app, c.request);
  LoginThrottle& throttle = app.Throttle();
  auto now = [] { return LoginThrottle::Clock::now(); };
  auto body =
      json::Bind<LoginRequest>(c.request.body, json::Required("username", &LoginRequest::Username),
                               json::Required("password", &LoginRequest::Password));
  if (!body) {
    throttle.Failed(LoginThrottle::TypedName(""), address, now());
    AnswerFailure(c, "无效的参数");
    co_return;
  }
  if (!throttle.AllowsAddress(address, now())) {
    AnswerFailure(c, 429, "登录失败次数过多，请稍后再试");
    co_return;
  }

  model::User user;
  user.Username = std::move(body->Username);
  user.Password = std::move(body->Password);
  // Failures count for the account the name matched (any spelling the database takes for it),
  // else for the name as typed.
  std::string who = LoginThrottle::TypedName(user.Username);
  bool throttled = false;
  auto admit = [&](std::optional<std::int64_t> account) {
    if (account) {
      who = LoginThrottle::Account(*account);
    }
    throttled = !throttle.Allows(who, address, now());
    return !throttled;
  };
  auto checked =
      co_await user.ValidateAndFill(app.Db(), app.Passwords(), c.request.Departure(), admit);
  if (throttled) {
    AnswerFailure(c, 429, "登录失败次数过多，请稍后再试");
    co_return;
  }
  if (!checked) {
    switch (checked.error().code) {
      case Errc::kOverloaded:
        AnswerFailure(c, 429, "登录请求过多，请稍后再试");
        co_return;
      case Errc::kCancelled:  // the client has gone: nothing was checked, nobody reads this
        AnswerFailure(c, "用户名或密码错误");
        co_return;
      case Errc::kRefused:
        throttle.Failed(who, address, now());
        break;
      default:  // the database failed: no guess was judged, so none counts
        break;
    }
    AnswerFailure(c, checked.error().text);
    co_return;
  }
  if (user.Role < app.LoginMinRole()) {
    throttle.Failed(who, address, now());
    AnswerFailure(c, "权限不足");
    co_return;
  }

  session::Session& s = session::Get(c);
  s.Set("user_id", user.Id);
  s.Set("username", user.Username);
  s.Set("role", user.Role);
  s.Set(std::string(session::kCredentialKey), app.Sessions().CredentialTag(user.StoredHash));
  s.Set(std::string(session::kSignInKey), session::Store::NewSignInId());
  if (!s.Save()) {
    throttle.Failed(who, address, now());
    AnswerFailure(c, "保存会话失败");
    co_return;
  }

  throttle.Succeeded(who, address);
  Answer(c,
         {{"data", json::Object{{"id", user.Id}, {"role", user.Role}, {"username", user.Username}}},
          {"message", "登录成功"},
          {"success", true}});
}

boost::asio::awaitable<void> Logout(App& app, web::Context& c) {
  session::Session& s = session::Get(c);
  // A copy of the cookie kept anywhere stops working now, not when it expires.
  if (auto signature = s.Signed(); signature && s.Get("user_id")) {
    // With a store, the sign-out holds only once every instance can read it there; until then
    // the session stays as it was, so that signing out can be tried again.
    Status revoked = co_await app.Revoke(*signature);
    if (!revoked) {
      AnswerFailure(c, "退出失败: 存储不可用: " + revoked.error().text);
      co_return;
    }
  }
  s.Clear();
  // Encoding an empty map cannot fail; the answer is the same either way.
  static_cast<void>(s.Save());
  AnswerSuccess(c, "登出成功");
  co_return;
}

std::string ClientAddress(const App& app, const web::Request& request) {
  std::string client = web::ClientAddress(request, app.TrustedProxies());
  auto address = IpAddress::Parse(client);
  return address ? address->ClientKey() : client;
}

web::Handler CrossSiteGuard(web::Handler next) {
  return [next = std::move(next)](web::Context& c) -> boost::asio::awaitable<void> {
    if (c.RouteFound() && c.request.path.starts_with("/api/") && crossSite(c.request)) {
      AnswerFailure(c, 403, "拒绝跨站请求");
      c.Abort();
      co_return;
    }
    co_await next(c);
  };
}

boost::asio::awaitable<void> AuthMiddleware(App& app, web::Context& c) {
  session::Session& s = session::Get(c);
  auto userId = s.Get("user_id");
  if (!userId) {
    redirectToLogin(c);
    co_return;
  }

  // Only sign-in writes user_id, always as an integer, and the credential tag, as text. A session
  // signed out here, or signed before this instance's cutoff, is refused without asking the
  // database; so is one signed before sessions carried the tag.
  AccountAccess access;
  auto signature = s.Signed();
  auto credential = s.Get(session::kCredentialKey);
  const auto* id = std::get_if<std::int64_t>(&*userId);
  const auto* tag = credential ? std::get_if<std::string>(&*credential) : nullptr;
  if (id && tag && signature && !app.Revocations().Refuses(*signature)) {
    access = co_await accountAccess(app, *id, *tag);
  }
  if (access.access == Access::kUnknown) {
    answerDatabaseUnavailable(c, access.error);
    co_return;
  }
  if (access.access == Access::kRefused) {
    // The login page sends a session holding user_id on to /dashboard; emptying a session whose
    // account is refused for good keeps the browser from bouncing between the two.
    s.Clear();
    static_cast<void>(s.Save());
    redirectToLogin(c);
    co_return;
  }

  Operator signedIn{std::get<std::int64_t>(*userId), std::nullopt, std::move(access.storedName)};
  if (auto username = s.Get("username")) {
    if (const auto* name = std::get_if<std::string>(&*username)) {
      signedIn.username = *name;
    }
  }
  auto provided = c.Provide(&signedIn);
  co_await c.Next();
}

}  // namespace tessavi::controller
