/*
 * Tests route lookup by method and path, the captured parameters, the routes that Add refuses, and
 * the advice on trailing slashes. Two table tests share one router filled with the service's
 * routes, which they only query. The tests of precedence and refusal build small routers of their
 * own, since they need routes that compete or clash.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tessavi;

namespace {

// The service's own route table, by id: the ids are the row numbers.
web::Router& serviceRoutes() {
  // Built on first use and then shared by the table tests. The router is never deleted, so no
  // destructor runs for it at exit.
  static web::Router* r = [] {
    auto* router = new web::Router;
    router->Add("GET", "/static/*filepath", 1);
    // Methods are matched separately: HEAD has to be registered on its own, and HEAD "/" is not
    // found because only GET has that route.
    router->Add("HEAD", "/static/*filepath", 2);
    router->Add("GET", "/", 3);
    router->Add("GET", "/login", 4);
    router->Add("POST", "/api/login", 5);
    router->Add("GET", "/api/logout", 6);
    router->Add("GET", "/dashboard", 7);
    router->Add("GET", "/api/channels", 8);
    router->Add("PUT", "/api/channel/:id/status", 9);
    router->Add("GET", "/api/channel/:id/test", 10);
    return router;
  }();
  return *r;
}

// An empty route means that no match is expected. In that case param keeps its default, which also
// requires the captures to be empty.
struct MatchCase {
  const char* method;
  const char* path;
  std::optional<std::size_t> route;
  const char* param = "";  // "name=value" of the first parameter, if any
};

TEST(Router, MatchesTheRouteTable) {
  // A catch-all value includes its leading slash, so "/static/css/style.css" gives
  // "/css/style.css" and "/static/" gives "/". The router does not normalise: ".." is passed on as
  // captured, and a parameter may be empty, as in "/api/channel//test".
  const MatchCase cases[] = {
      {"GET", "/", 3},
      {"GET", "/login", 4},
      {"POST", "/api/login", 5},
      {"GET", "/api/logout", 6},
      {"GET", "/dashboard", 7},
      {"GET", "/api/channels", 8},
      {"PUT", "/api/channel/5/status", 9, "id=5"},
      {"GET", "/api/channel/42/test", 10, "id=42"},
      {"GET", "/api/channel/a b/test", 10, "id=a b"},
      {"GET", "/api/channel//test", 10, "id="},
      {"GET", "/static/css/style.css", 1, "filepath=/css/style.css"},
      {"GET", "/static/", 1, "filepath=/"},
      {"GET", "/static/css/", 1, "filepath=/css/"},
      {"GET", "/static/../templates/login.html", 1, "filepath=/../templates/login.html"},
      {"HEAD", "/static/js/dashboard.js", 2, "filepath=/js/dashboard.js"},
      // Not found: other methods, near misses, trailing slashes.
      {"GET", "/static", std::nullopt},
      {"HEAD", "/", std::nullopt},
      {"POST", "/", std::nullopt},
      {"GET", "/api/login", std::nullopt},
      {"POST", "/dashboard", std::nullopt},
      {"GET", "/login/", std::nullopt},
      {"GET", "/Login", std::nullopt},
      {"GET", "/api/channel/5", std::nullopt},
      {"GET", "/api/channel/5/test/x", std::nullopt},
      {"GET", "/api/channel/5/6/test", std::nullopt},
      {"OPTIONS", "/login", std::nullopt},
      {"GET", "//", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    web::RouteParams params;
    auto id = serviceRoutes().Find(c.method, c.path, params);
    EXPECT_EQ(id, c.route);
    std::string param;
    // A capture would add at least an "=" to the text. A failed search that leaves a tentative
    // capture behind, such as id=5 from "/api/channel/5/test/x", is therefore caught by the
    // comparison.
    if (params.size() > 0) {
      param = std::string(params.Name(0)) + "=" + std::string(params.Value(0));
    }
    EXPECT_EQ(param, c.param);
  }
}

TEST(Router, PrefersLiteralsToParametersAndParametersToCatchAll) {
  web::Router r;
  r.Add("GET", "/a/:x/c", 1);
  r.Add("GET", "/a/b/c", 2);
  r.Add("GET", "/a/*rest", 3);
  r.Add("GET", "/a/b/:y", 4);
  web::RouteParams p;
  // All four routes fit this path. The literal segments win although the parameter route was added
  // first, so the order of registration does not decide.
  EXPECT_EQ(r.Find("GET", "/a/b/c", p), 2u);
  EXPECT_EQ(r.Find("GET", "/a/z/c", p), 1u);
  EXPECT_EQ(p.Get("x"), "z");
  EXPECT_EQ(r.Find("GET", "/a/b/d", p), 4u);
  EXPECT_EQ(p.Get("y"), "d");
  // A literal branch that fails further down falls back to the parameter, then the catch-all.
  EXPECT_EQ(r.Find("GET", "/a/b/c/d", p), 3u);
  EXPECT_EQ(p.Get("rest"), "/b/c/d");
  // The same params object served the earlier lookups, and this search also had to try x=b before
  // giving it up. An empty x shows that neither an old nor an abandoned capture survives.
  EXPECT_EQ(p.Get("x"), "");
}

TEST(Router, RefusesMalformedOrDuplicateRoutes) {
  web::Router r;
  // This route is the one the next two calls clash with: first the identical path, then another
  // parameter name in the same position. The others break the form itself: text after a catch-all,
  // no leading slash, and a parameter that starts in the middle of a segment.
  r.Add("GET", "/a/:id", 1);
  EXPECT_THROW(r.Add("GET", "/a/:id", 2), std::logic_error);
  EXPECT_THROW(r.Add("GET", "/a/:name/x", 2), std::logic_error);
  EXPECT_THROW(r.Add("GET", "/b/*rest/x", 2), std::logic_error);
  EXPECT_THROW(r.Add("GET", "no-slash", 2), std::logic_error);
  EXPECT_THROW(r.Add("GET", "/c/x:y", 2), std::logic_error);
  // Routes of different methods do not clash, so the same path is accepted for POST.
  EXPECT_NO_THROW(r.Add("POST", "/a/:id", 2));
}

struct SlashCase {
  const char* method;
  const char* path;
  bool recommends;
};

TEST(Router, RecommendsTrailingSlashRedirects) {
  // The advice concerns exactly one slash: "/login//" minus one is "/login/", which is no route,
  // so the answer is false. A true answer does not promise a match: "/api/channel/5/" gets one
  // although "/api/channel/5" is not a route itself.
  const SlashCase cases[] = {
      {"GET", "/login/", true},  // removing the slash matches
      {"POST", "/api/login/", true},
      {"GET", "/dashboard/", true},
      {"GET", "/api/channels/", true},
      {"GET", "/api/channel/5/test/", true},
      {"PUT", "/api/channel/5/status/", true},
      {"GET", "/static", true},  // adding one matches the catch-all
      {"HEAD", "/static", true},
      {"GET", "//", true},               // "/" minus its slash is the root route
      {"GET", "/api/channel/5/", true},  // ends in a parameter that more route follows
      {"PUT", "/api/channel/5/", true},
      {"GET", "/api/channel/5", false},
      {"GET", "/api/channel/", false},
      {"GET", "/api/", false},
      {"GET", "/api", false},
      {"GET", "/nothing/", false},
      {"GET", "/nothing", false},
      {"GET", "/login//", false},
      {"POST", "/login/", false},  // only the method's own routes count
      {"GET", "/api/login/", false},
      {"DELETE", "/login/", false},
      {"GET", "/api/channel/5/test/x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(serviceRoutes().RecommendsTrailingSlash(c.method, c.path), c.recommends);
  }
}

}  // namespace
