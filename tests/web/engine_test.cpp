/*
 * Drives the router and its middleware chains through a running server, then tests the
 * trailing-slash rule directly as a function. Routes and middleware are registered before Start().
 * Note() and AnswerTrail() make the order visible: the first leaves its word in a Trail kept in
 * the Context, and the second answers with that trail and the route's id. Requests that match no
 * route still pass through the global chain, while slash redirects are answered before it.
 */
#include "web/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serving.h"
#include "test_text.h"
#include "web/text.h"

using namespace tessavi;

namespace {

using boost::asio::awaitable;
using web::Context;

TEST(Chains, RunGlobalThenGroupMiddlewareThenTheHandler) {
  webtest::Serving s;
  s.engine.Use(webtest::Note("session"));
  s.engine.Get("/open/:id", "Open", webtest::AnswerTrail());
  // The group shares the prefix "/" with the engine, so only the place of registration decides
  // whether "gate" runs: /open is registered on the engine and skips it.
  auto group = s.engine.Group("/");
  group.Use(webtest::Note("gate"));
  group.Get("/guarded/:id", "Guarded", webtest::AnswerTrail());
  group.Put("/guarded/:id", "GuardedPut", webtest::AnswerTrail());
  s.Start();

  EXPECT_EQ(s.Send("GET", "/open/1").body, "session>handler 1");
  EXPECT_EQ(s.Send("GET", "/guarded/2").body, "session>gate>handler 2");
  EXPECT_EQ(s.Send("PUT", "/guarded/3", {}, "").body, "session>gate>handler 3");
  // The parameter is taken from the decoded path.
  EXPECT_EQ(s.Send("GET", "/open/a%20b").body, "session>handler a b");
}

TEST(Chains, AMiddlewareThatDoesNotGoOnStopsTheChain) {
  webtest::Serving s;
  auto group = s.engine.Group("/");
  group.Use([](Context& c) -> awaitable<void> {
    if (c.request.Header("X-Let-In")) {
      // The rest of the chain runs inside this await. Without the call the handler never runs, and
      // what the middleware set is the answer.
      co_await c.Next();
    } else {
      c.Redirect(302, "/login");
    }
  });
  group.Get("/dashboard", "Dashboard", webtest::AnswerTrail());
  s.Start();

  auto refused = s.Send("GET", "/dashboard");
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.Header("Location"), "/login");
  EXPECT_EQ(refused.body, "<a href=\"/login\">Found</a>.\n\n");
  // The route has no :id, so the answer ends after "handler " with nothing behind the blank.
  EXPECT_EQ(s.Send("GET", "/dashboard", {{"X-Let-In", "1"}}).body, "handler ");
}

TEST(NotFound, RunsTheGlobalChainWith404PresetButNoGroupMiddleware) {
  webtest::Serving s;
  s.engine.Use(webtest::Note("session"));
  s.engine.Use([](Context& c) -> awaitable<void> {
    co_await c.Next();
    // What the global chain sees of a not-found request.
    const webtest::Trail* trail = c.Find<webtest::Trail>();
    // Added after Next() returns, when the rest of the chain is done. A missing Trail gives empty
    // text, so the header would then hold the status alone.
    c.response.AddHeader("X-Trail", (trail ? trail->text : "") + std::to_string(c.response.status));
  });
  auto group = s.engine.Group("/");
  group.Use(webtest::Note("gate"));
  group.Get("/dashboard", "Dashboard", webtest::AnswerTrail());
  s.engine.Post("/api/login", "Login", webtest::AnswerTrail());
  s.engine.Get("/", "Index", webtest::AnswerTrail());
  s.Start();

  // Several paths exist under another method: a wrong method gives 404, not 405, and HEAD on "/"
  // is not served by the GET route.
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/nothing"},     {"GET", "/api/login"}, {"POST", "/dashboard"},
               {"HEAD", "/"},           {"POST", "/"},         {"DELETE", "/dashboard"},
               {"GET", "/dashboard/x"}, {"OPTIONS", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = s.Send(c.method, c.target, {}, std::string());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    // "404 page not found" is 18 bytes. HEAD announces the same length although its body is empty.
    EXPECT_EQ(r.Header("Content-Length"), "18");
    EXPECT_EQ(r.body, std::string(c.method) == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(r.Header("X-Trail"), "session>404");
    EXPECT_TRUE(s.WaitForLog(std::string("| 404 |")));
  }
  // The log pads the method to a fixed width: POST with five blanks here takes as many columns as
  // GET with six.
  EXPECT_TRUE(s.WaitForLog("| POST     \"/dashboard\"\n"));
}

// The default text appears only while the preset 404 stands. Changing the status is enough to drop
// it, as /gone shows with an empty body and no Content-Type. Both branches still call Next(), and
// that does not overwrite their answer.
TEST(NotFound, AGlobalMiddlewareMayAnswerInstead) {
  webtest::Serving s;
  s.engine.Use([](Context& c) -> awaitable<void> {
    if (c.request.path == "/teapot") {
      c.Data(418, "text/plain", "short and stout");
    } else if (c.request.path == "/gone") {
      c.Status(410);
    }
    co_await c.Next();
  });
  s.Start();
  auto teapot = s.Send("GET", "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout");
  auto gone = s.Send("GET", "/gone");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(gone.Header("Content-Type"));
}

TEST(TrailingSlash, RedirectsBeforeAnyChainRuns) {
  webtest::Serving s;
  s.engine.Get("/login", "Login", webtest::AnswerTrail());
  s.engine.Post("/api/login", "Login", webtest::AnswerTrail());
  s.engine.Get("/static/*filepath", "Static", webtest::AnswerTrail());
  s.engine.Get("/api/channel/:id/test", "Test", webtest::AnswerTrail());
  s.Start();

  // GET is redirected with 301 and POST with 307, which tells the client to repeat the same method
  // and body. The query and the escapes in the path are passed on as sent, so a%20b stays encoded
  // in Location.
  struct Case {
    const char* method;
    const char* target;
    web::HeaderList headers;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/login/", {}, 301, "/login"},
      {"GET", "/login/?next=%2Fx&a=1", {}, 301, "/login?next=%2Fx&a=1"},
      {"POST", "/api/login/", {}, 307, "/api/login"},
      {"GET", "/static", {}, 301, "/static/"},
      {"GET", "/api/channel/5/", {}, 301, "/api/channel/5"},
      {"GET", "/api/channel/a%20b/", {}, 301, "/api/channel/a%20b"},
      {"GET", "/login/", {{"X-Forwarded-Prefix", "/app"}}, 301, "/app/login"},
      {"POST", "/api/login/", {{"X-Forwarded-Prefix", "/../x y//z/"}}, 307, "/xy/z/api/login"},
      {"GET", "/static?v=2", {{"X-Forwarded-Prefix", ""}}, 301, "/static/?v=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = s.Send(c.method, c.target, c.headers, std::string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      // The link text holds the escaped location: the query "next=%2Fx&a=1" appears in the body
      // with &amp;, but in the header with a plain '&'.
      EXPECT_EQ(r.body, std::string("<a href=\"") + web::HtmlEscape(c.location) + "\">" +
                            (c.status == 301 ? "Moved Permanently" : "Temporary Redirect") +
                            "</a>.\n\n");
    } else {
      EXPECT_FALSE(r.Header("Content-Type"));
      EXPECT_EQ(r.body, "");
    }
  }
  // None of them reached the request logger; a later request does.
  s.Send("GET", "/login");
  EXPECT_TRUE(s.WaitForLog("\"/login\"\n"));
  // Ten requests were sent, nine of them redirects, and the log holds a single line.
  EXPECT_EQ(testenv::CountOf(s.RequestLog(), "\n"), 1u) << s.RequestLog();
}

// An absent prefix (std::nullopt) and an empty one are separate inputs, though both give "/login"
// for "/login/".
struct TargetCase {
  const char* path;
  std::optional<const char*> prefix;
  const char* target;
};

// The prefix is cleaned as a path first and stripped of characters such as '.', '_', '~' and
// blanks afterwards. "/a/../b//c" shows the order: cleaning gives "/b/c", whereas stripping the
// dots first would leave "/a/b/c". Collapsing the slashes of "//evil.example" matters because a
// browser reads a location that starts with "//" as another host. A prefix without a leading slash
// stays relative: "app" gives "app/login".
TEST(TrailingSlashTarget, RemovesOrAddsTheSlashAfterTheCleanedPrefix) {
  const TargetCase cases[] = {
      {"/login/", std::nullopt, "/login"},
      {"/static", std::nullopt, "/static/"},
      {"//", std::nullopt, "/"},
      {"/login/", "/app", "/app/login"},
      {"/static", "/app/", "/app/static/"},
      {"/login/", "/a/../b//c", "/b/c/login"},
      {"/login/", "/x y<script>", "/xyscript/login"},
      {"/login/", "/prefix.v2_~", "/prefixv2/login"},
      {"/login/", "//evil.example", "/evilexample/login"},
      {"/login/", "/", "/login"},
      {"/login/", "", "/login"},
      {"/login/", ".", "/login"},
      {"/login/", "app", "app/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " prefix " + (c.prefix ? *c.prefix : "(none)"));
    std::optional<std::string_view> prefix;
    if (c.prefix) {
      prefix = *c.prefix;
    }
    EXPECT_EQ(web::TrailingSlashTarget(c.path, prefix), c.target);
  }
}

}  // namespace
