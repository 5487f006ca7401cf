// The web layer of the real binary: route table, not-found and trailing-slash answers, the
// static tree, the request log and the start-up output.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service_suite.h"
#include "test_env.h"

namespace {

using testenv::HttpResponse;

// Whether `text` has the shape of `form`, where "9" stands for any digit.
bool hasForm(std::string_view text, std::string_view form) {
  // The lengths are compared first because the loop indexes both views by the length of the form;
  // a shorter text would be read past its end.
  if (text.size() != form.size()) {
    return false;
  }
  for (std::size_t i = 0; i < form.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A 9 in the form takes any digit, and every other character has to match itself. So
    // "9999/99/99" accepts "2031/05/17" but not "2031-05-17", and a digit from 0 to 8 in a form
    // would be a literal.
    if (form[i] == '9' ? !digit : text[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// Counts UTF-8 characters instead of bytes by skipping continuation bytes, whose top two bits are
// 10. "12.5µs" is 7 bytes long but gives 6, because µ takes two bytes.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }
  return n;
}

// Shared ground for the tests below, which talk to one service over HTTP and then read what it
// wrote to its output streams. As the request log is shared too, a test that looks for its own
// line should ask for a path, or a path and method, that tells it apart.
class WebE2E : public testenv::ServiceSuite {
 protected:
  // GoogleTest calls this once before the first test of the suite, not before each test, so state
  // left in the service by one test is still there for the next.
  static void SetUpTestSuite() { StartService(); }

  // Sends one request to port 8080, by default without extra headers or body and over IPv4
  // loopback. No body (std::nullopt) and an empty body (std::string()) are distinct values here,
  // and callers use both.
  static HttpResponse send(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::optional<std::string> body = std::nullopt,
                           std::string_view host = "127.0.0.1") {
    testenv::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return testenv::Send(r, 8080, host);
  }

  // The last request-log line for `method` and the path (with query) shown as `quoted`; it is
  // written just after the answer, so this waits for it.
  static std::string logLine(std::string_view method, std::string_view quoted) {
    std::string end = std::string(method);
    // The method is padded to 7 columns and followed by two spaces, so GET on /login ends in GET,
    // six spaces and "/login" in quotes. The max keeps resize from cutting a method name longer
    // than 7 characters.
    end.resize(std::max<std::size_t>(end.size(), 7), ' ');
    end = "| " + end + "  \"" + std::string(quoted) + "\"";
    // Waiting for the line break as well means the whole line has arrived before it is parsed
    // below. This is an EXPECT because the fatal ASSERT macros return without a value and so can't
    // be used in a function that returns a string.
    EXPECT_TRUE(server_->WaitForStdout(end + "\n")) << "no log line ending " << end;
    std::istringstream lines(server_->Stdout());
    std::string line, found;
    while (std::getline(lines, line)) {
      // The search runs to the end of the output and keeps the last match, so a request sent
      // several times gives its latest line. Without a match the result is an empty string, which
      // makes the callers' checks fail.
      if (line.starts_with("[WEB] ") && line.ends_with(end)) {
        found = line;
      }
    }
    return found;
  }

  // Reads from the source tree, so that served bytes are compared with the repository's file and
  // the test needs no change when that file is edited.
  static std::string repoFile(const std::string& relative) {
    return testenv::ReadFile(testenv::SourceDir() + "/" + relative);
  }
};

TEST_F(WebE2E, WritesTheStartUpLines) {
  std::string out = server_->Stdout();
  // The padding is part of each expected line, so the column widths are checked too. The dashboard
  // and channel routes show 5 handlers and the others 4; the same routes need a signed-in cookie
  // in the route table test.
  for (const char* line : {
           "[WEB-debug] GET    /static/*filepath         --> StaticFiles (4 handlers)\n",
           "[WEB-debug] HEAD   /static/*filepath         --> StaticFiles (4 handlers)\n",
           "[WEB-debug] GET    /                         --> IndexPage (4 handlers)\n",
           "[WEB-debug] GET    /login                    --> LoginPage (4 handlers)\n",
           "[WEB-debug] POST   /api/login                --> Login (4 handlers)\n",
           "[WEB-debug] GET    /api/logout               --> Logout (4 handlers)\n",
           "[WEB-debug] GET    /dashboard                --> DashboardPage (5 handlers)\n",
           "[WEB-debug] GET    /api/channels             --> GetChannels (5 handlers)\n",
           "[WEB-debug] PUT    /api/channel/:id/status   --> UpdateChannelStatus (5 handlers)\n",
           "[WEB-debug] GET    /api/channel/:id/test     --> TestChannel (5 handlers)\n",
           "[WEB-debug] Listening and serving HTTP on :8080\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // Routes in table order, after the creation warnings and before the proxy warning.
  auto created = out.find("[WEB-debug] [WARNING] Creating an engine");
  auto firstRoute = out.find("--> StaticFiles");
  auto lastRoute = out.find("--> TestChannel");
  auto trust = out.find("[WEB-debug] [WARNING] No proxy is trusted");
  auto listen = out.find("Listening and serving HTTP on :8080");
  // A text that isn't found gives npos, the largest value, and so fails as the left side of a
  // comparison. The one position that is never on the left, listen, is covered by the last line of
  // the list above.
  EXPECT_LT(created, firstRoute);
  EXPECT_LT(firstRoute, lastRoute);
  EXPECT_LT(lastRoute, trust);
  EXPECT_LT(trust, listen);
  std::string err = server_->Stderr();
  auto pos = err.find(" 服务启动在 http://localhost:8080\n");
  ASSERT_NE(pos, std::string::npos) << err;
  // Finds the start of the line that holds the message: one past the previous line break, or 0
  // when the message is on the first line. What lies between there and the message must be exactly
  // the 19 characters of date and time.
  auto lineStart = err.rfind('\n', pos);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  EXPECT_TRUE(
      hasForm(std::string_view(err).substr(lineStart, pos - lineStart), "9999/99/99 99:99:99"))
      << err;
}

// Sends one request to each route and compares status, body and log line. The status alone says
// little, because a refused login or a missing channel also answers 200 and reports the failure in
// the body. The empty channel list and the "record not found" answer rely on a database without
// channels.
TEST_F(WebE2E, RegistersTheRouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body = nullptr;  // when given, the whole answer body
  } cases[] = {
      {"GET", "/static/css/style.css", 200},
      {"HEAD", "/static/js/dashboard.js", 200},
      {"GET", "/", 302, "<a href=\"/login\">Found</a>.\n\n"},
      {"GET", "/login", 200},
      {"POST", "/api/login", 200, R"({"message":"无效的参数","success":false})"},
      {"GET", "/api/logout", 200, R"({"message":"登出成功","success":true})"},
      {"GET", "/dashboard", 200},
      {"GET", "/api/channels", 200, R"({"data":[],"success":true})"},
      {"PUT", "/api/channel/7/status", 200, R"({"message":"无效的参数","success":false})"},
      {"GET", "/api/channel/7/test", 200,
       R"({"message":"渠道不存在: record not found","success":false,"time":0})"},
  };
  // Requests to the protected routes are signed in, so that they reach their handlers.
  std::string cookie = testenv::SignedInCookie(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string_view target = c.target;
    // The prefix "/api/channel" also covers "/api/channels", so these two tests reach all the
    // routes that need the cookie.
    bool isProtected = target.starts_with("/dashboard") || target.starts_with("/api/channel");
    std::vector<std::pair<std::string, std::string>> headers;
    if (isProtected) {
      headers.emplace_back("Cookie", cookie);
    }
    // Every case carries the body {}, which is valid JSON without any fields. That is what the
    // login and status routes have to refuse with their invalid-parameter message.
    auto r = send(c.method, c.target, headers, std::string("{}"));
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      // The first character tells the JSON bodies from the HTML link of the redirect, which has
      // another content type.
      if (c.body[0] == '{') {
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      }
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), "/login");
    }
    std::string line = logLine(c.method, c.target);
    EXPECT_NE(line.find(" | " + std::to_string(c.status) + " | "), std::string::npos) << line;
  }
}

// A known path asked with another method gets the same 404 as an unknown path, not a 405. This
// holds for HEAD on "/" too, although GET on it redirects, and for POST on the protected
// dashboard, which is sent here without a cookie.
TEST_F(WebE2E, AnswersUnknownPathsAndOtherMethodsWithTheNotFoundAnswer) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/nothing"},
               {"GET", "/api/login"},
               {"POST", "/dashboard"},
               {"HEAD", "/"},
               {"POST", "/"},
               {"OPTIONS", "/login"},
               {"DELETE", "/api/channel/1/status"},
               {"GET", "/api/channel/5"},
               {"GET", "/templates/login.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = send(c.method, c.target, {}, std::string());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    // "404 page not found" is 18 bytes long. The HEAD answer announces that length as well, though
    // its body is empty.
    EXPECT_EQ(r.Header("Content-Length"), "18");
    EXPECT_EQ(r.body, std::string(c.method) == "HEAD" ? "" : "404 page not found");
    EXPECT_FALSE(r.Header("Location"));
    std::string line = logLine(c.method, c.target);
    EXPECT_NE(line.find(" | 404 | "), std::string::npos) << line;
  }
}

// A path that differs from a route only by its last slash is redirected, with the slash added or
// removed and the query kept. GET gets 301; the other methods get 307, which obliges the client to
// repeat the method and body. A forwarded prefix goes in front of the path after cleaning: "/a
// b//<c>/" loses the space and angle brackets and its doubled and final slashes, which leaves
// "/ab/c".
TEST_F(WebE2E, RedirectsTrailingSlashDifferencesWithoutALogLine) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/login/", {}, 301, "/login"},
      {"POST", "/api/login/", {}, 307, "/api/login"},
      {"GET", "/static", {}, 301, "/static/"},
      {"HEAD", "/static?x=1", {}, 307, "/static/?x=1"},
      {"GET", "/dashboard/?tab=all", {}, 301, "/dashboard?tab=all"},
      {"PUT", "/api/channel/3/status/", {}, 307, "/api/channel/3/status"},
      {"GET", "/api/channel/5/", {}, 301, "/api/channel/5"},
      {"GET", "/login/", {{"X-Forwarded-Prefix", "/relay-admin"}}, 301, "/relay-admin/login"},
      {"GET", "/api/logout/", {{"X-Forwarded-Prefix", "/a b//<c>/"}}, 301, "/ab/c/api/logout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = send(c.method, c.target, c.headers, std::string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    if (std::string(c.method) == "GET") {
      EXPECT_NE(r.body.find(std::string("<a href=\"") + c.location + "\">"), std::string::npos);
    }
  }
  // GET /api/channel/5/ leads to a path that no route has.
  EXPECT_EQ(send("GET", "/api/channel/5").status, 404);

  // The left side shows the path after the slash was changed, so a request for /login/ is reported
  // as /login --> /login. The query appears on the right side only.
  EXPECT_TRUE(server_->WaitForStdout("[WEB-debug] redirecting request 301: /login --> /login\n"));
  EXPECT_TRUE(
      server_->WaitForStdout("[WEB-debug] redirecting request 307: /static/ --> /static/?x=1\n"));
  std::string out = server_->Stdout();
  // The quotes are what makes this a test for request-log lines: those show the path in quotes,
  // while the redirect lines above show it bare.
  for (const char* quoted : {"\"/login/\"", "\"/api/login/\"", "\"/static\"", "\"/static?x=1\"",
                             "\"/api/channel/5/\"", "\"/api/logout/\""}) {
    EXPECT_EQ(out.find(quoted), std::string::npos) << quoted;
  }
}

TEST_F(WebE2E, ServesTheBuiltInStaticTree) {
  struct File {
    const char* target;
    const char* repoPath;
    const char* type;
  } files[] = {
      {"/static/css/style.css", "static/css/style.css", "text/css; charset=utf-8"},
      {"/static/js/dashboard.js", "static/js/dashboard.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.target);
    std::string bytes = repoFile(f.repoPath);
    auto get = send("GET", f.target);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);
    EXPECT_EQ(get.Header("Content-Type"), f.type);
    EXPECT_EQ(get.Header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(get.Header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(get.Header("Last-Modified"));
    auto head = send("HEAD", f.target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.Header("Content-Type"), f.type);
    // The raw answer must end with the blank line that closes the headers, which proves that no
    // body bytes follow them.
    EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");

    auto range = send("GET", f.target, {{"Range", "bytes=0-9"}});
    if (bytes.empty()) {
      EXPECT_EQ(range.status, 200);  // a range of an empty file is ignored
    } else {
      // The range 0-9 includes both ends, so it asks for ten bytes, or the whole file if that is
      // shorter. A file of 200 bytes gives "bytes 0-9/200", one of 4 bytes "bytes 0-3/4".
      std::size_t n = std::min<std::size_t>(10, bytes.size());
      EXPECT_EQ(range.status, 206);
      EXPECT_EQ(range.body, bytes.substr(0, n));
      EXPECT_EQ(range.Header("Content-Range"),
                "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(bytes.size()));
      // Offsets count from 0, so a range starting at the file size begins one past the last byte
      // and can't be met. The 416 answer then names the size alone.
      auto beyond =
          send("GET", f.target, {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
      EXPECT_EQ(beyond.status, 416);
      EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(bytes.size()));
    }
  }

  auto index = send("GET", "/static/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n</pre>\n");

  auto folder = send("GET", "/static/css?v=1");
  EXPECT_EQ(folder.status, 301);
  // The location is relative: resolved against /static/css it leads to /static/css/ with the query
  // kept.
  EXPECT_EQ(folder.Header("Location"), "css/?v=1");

  // The root of the tree lists its folders, but the folders themselves answer 404, as do paths
  // that climb out with "..", plain or percent-encoded, and paths with a doubled slash. These
  // answers have no body or content type, unlike the 404 for a path without a route.
  for (const char* target :
       {"/static/css/", "/static/js/", "/static/nothing.js", "/static/../templates/login.html",
        "/static/%2e%2e/templates/login.html", "/static/css/..%2f..%2ftemplates/login.html",
        "/static//css/style.css", "/static/templates/login.html"}) {
    SCOPED_TRACE(target);
    auto r = send("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("Content-Type"));
  }
}

TEST_F(WebE2E, LogsEveryHandledRequestInTheFixedForm) {
  send("GET", "/log-plain?a=1&b=%22");
  std::string line = logLine("GET", "/log-plain?a=1&b=%22");
  // "[WEB] date - time | status | duration(13) | client(15) | method(7) "path""
  const std::string_view tail = R"( |       127.0.0.1 | GET      "/log-plain?a=1&b=%22")";
  std::string_view v = line;
  ASSERT_TRUE(v.starts_with("[WEB] ") && v.ends_with(tail)) << line;
  // The prefix "[WEB] " takes 6 characters and the date and time 21, so the rest of the line
  // starts at 27. Cutting off the tail as well leaves the status and the duration.
  EXPECT_TRUE(hasForm(v.substr(6, 21), "9999/99/99 - 99:99:99")) << line;
  v = v.substr(27, v.size() - 27 - tail.size());
  ASSERT_TRUE(v.starts_with(" | 404 | ")) << line;
  // Skips the 9 characters of " | 404 | ". The width is counted in characters, since a duration in
  // µs has one byte more than it has columns.
  std::string_view duration = v.substr(9);
  EXPECT_EQ(columns(duration), 13u) << duration;
  while (duration.starts_with(' ')) {
    duration.remove_prefix(1);
  }
  EXPECT_TRUE(duration.ends_with("ns") || duration.ends_with("µs") || duration.ends_with("ms") ||
              duration.ends_with("s"))
      << duration;
  // The unit has to be chosen so that the number doesn't start with 0: "500µs" passes and "0.5ms"
  // doesn't.
  EXPECT_TRUE(duration[0] >= '1' && duration[0] <= '9') << duration;

  // Decoded path, quoted with escapes; no colours when standard output is a file.
  send("GET", "/log%20%22q%22%5C%0A");
  EXPECT_FALSE(logLine("GET", R"(/log \"q\"\\\n)").empty());
  // (The statement log on the same output is coloured always; the request log lines are not.)
  std::istringstream out(server_->Stdout());
  for (std::string outLine; std::getline(out, outLine);) {
    if (outLine.starts_with("[WEB]")) {
      EXPECT_EQ(outLine.find('\x1b'), std::string::npos) << outLine;
    }
  }

  // Over IPv6, when this machine has it.
  try {
    send("GET", "/log-v6", {}, std::nullopt, "::1");
    EXPECT_NE(logLine("GET", "/log-v6").find(" |             ::1 | "), std::string::npos);
  } catch (const std::runtime_error&) {
  }
}

// No proxy is trusted here (TRUSTED_PROXIES is not set): forwarding headers are not believed.
TEST_F(WebE2E, LogsThePeerWhateverForwardingHeadersSay) {
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"/xff-two", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}},
      {"/xff-v6", {{"X-Forwarded-For", "2001:db8::5"}}},
      {"/xff-real-ip", {{"X-Real-IP", "192.168.7.7"}}},
      {"/xff-none", {}},
  };
  // Each case has a path of its own, so logLine can't return the line of another case. The case
  // without headers shows the address that the others must show as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    send("GET", c.path, c.headers);
    EXPECT_NE(logLine("GET", c.path).find(" |       127.0.0.1 | "), std::string::npos)
        << logLine("GET", c.path);
  }
}

}  // namespace
