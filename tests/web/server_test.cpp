#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "serving.h"
#include "web/templates.h"
#include "web/text.h"

using namespace tessavi;

namespace {

using boost::asio::awaitable;
using web::Context;

// The names of the middleware a request has passed, as a request-scoped object.
struct Trail {
  std::string text;
};

// A middleware that notes its name in the request's trail and goes on.
web::Handler note(std::string name) {
  return [name](Context& c) -> awaitable<void> {
    if (Trail* trail = c.Find<Trail>()) {
      trail->text += name + ">";
      co_await c.Next();
      co_return;
    }
    Trail trail{name + ">"};
    auto provided = c.Provide(&trail);
    co_await c.Next();
  };
}

web::Handler answerTrail(int status = 200) {
  return [status](Context& c) -> awaitable<void> {
    const Trail* trail = c.Find<Trail>();
    c.Data(status, "text/plain",
           (trail ? trail->text : "") + "handler " + std::string(c.Param("id")));
    co_return;
  };
}

// A raw connection for keep-alive and malformed requests.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        throw std::runtime_error("send failed");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes or `until` appears.
  std::string Read(std::string_view until = {}) {
    std::string got;
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) {
        return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) {
        return got;
      }
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(Chains, RunGlobalThenGroupMiddlewareThenTheHandler) {
  webtest::Serving s;
  s.engine.Use(note("session"));
  s.engine.Get("/open/:id", "Open", answerTrail());
  auto group = s.engine.Group("/");
  group.Use(note("gate"));
  group.Get("/guarded/:id", "Guarded", answerTrail());
  group.Put("/guarded/:id", "GuardedPut", answerTrail());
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
      co_await c.Next();
    } else {
      c.Redirect(302, "/login");
    }
  });
  group.Get("/dashboard", "Dashboard", answerTrail());
  s.Start();

  auto refused = s.Send("GET", "/dashboard");
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.Header("Location"), "/login");
  EXPECT_EQ(refused.body, "<a href=\"/login\">Found</a>.\n\n");
  EXPECT_EQ(s.Send("GET", "/dashboard", {{"X-Let-In", "1"}}).body, "handler ");
}

TEST(NotFound, RunsTheGlobalChainWith404PresetButNoGroupMiddleware) {
  webtest::Serving s;
  s.engine.Use(note("session"));
  s.engine.Use([](Context& c) -> awaitable<void> {
    co_await c.Next();
    // What the global chain sees of a not-found request.
    const Trail* trail = c.Find<Trail>();
    c.response.AddHeader("X-Trail", (trail ? trail->text : "") + std::to_string(c.response.status));
  });
  auto group = s.engine.Group("/");
  group.Use(note("gate"));
  group.Get("/dashboard", "Dashboard", answerTrail());
  s.engine.Post("/api/login", "Login", answerTrail());
  s.engine.Get("/", "Index", answerTrail());
  s.Start();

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
    EXPECT_EQ(r.Header("Content-Length"), "18");
    EXPECT_EQ(r.body, std::string(c.method) == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(r.Header("X-Trail"), "session>404");
    EXPECT_TRUE(s.WaitForLog(std::string("| 404 |")));
  }
  EXPECT_TRUE(s.WaitForLog("| POST     \"/dashboard\"\n"));
}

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
  s.engine.Get("/login", "Login", answerTrail());
  s.engine.Post("/api/login", "Login", answerTrail());
  s.engine.Get("/static/*filepath", "Static", answerTrail());
  s.engine.Get("/api/channel/:id/test", "Test", answerTrail());
  s.Start();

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
  EXPECT_EQ(count(s.RequestLog(), "\n"), 1u) << s.RequestLog();
}

TEST(Redirect, HasTheOneFormForEveryMethod) {
  webtest::Serving s;
  auto to = [](std::string location, int status) {
    return [location, status](Context& c) -> awaitable<void> {
      c.Redirect(status, location);
      co_return;
    };
  };
  s.engine.Get("/found", "Found", to("/login", 302));
  s.engine.Head("/found", "Found", to("/login", 302));
  s.engine.Put("/found", "Found", to("/login", 302));
  s.engine.Get("/odd", "Odd", to("/中文?q=\"<&>'", 307));
  s.Start();

  auto get = s.Send("GET", "/found");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.reason, "Found");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/login\">Found</a>.\n\n");

  auto head = s.Send("HEAD", "/found");
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Length"), "0");

  auto put = s.Send("PUT", "/found", {}, "{}");
  EXPECT_EQ(put.Header("Location"), "/login");
  EXPECT_FALSE(put.Header("Content-Type"));
  EXPECT_EQ(put.Header("Content-Length"), "0");

  auto odd = s.Send("GET", "/odd");
  EXPECT_EQ(odd.Header("Location"), "/%e4%b8%ad%e6%96%87?q=\"<&>'");
  EXPECT_EQ(odd.body, "<a href=\"/中文?q=&#34;&lt;&amp;&gt;&#39;\">Temporary Redirect</a>.\n\n");
}

TEST(Pages, RenderTemplatesWithEscapedValues) {
  webtest::Serving s;
  const embed::File tree[] = {{"templates/dash.html", "<span>欢迎，{{.username}}</span>"}};
  auto templates = web::Templates::Parse(tree);
  ASSERT_TRUE(templates.has_value());
  s.engine.SetTemplates(std::move(*templates));
  s.engine.Get("/page", "Page", [](Context& c) -> awaitable<void> {
    std::optional<std::string> name;
    if (auto q = c.request.Query("name")) {
      name = *q;
    }
    c.Page(200, "dash.html", {{"username", name}});
    co_return;
  });
  s.engine.Get("/missing", "Missing", [](Context& c) -> awaitable<void> {
    c.Page(200, "nope.html", {});
    co_return;
  });
  s.Start();

  auto page = s.Send("GET", "/page?name=%3Cb%3Ea%2Bb%26");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<span>欢迎，&lt;b&gt;a&#43;b&amp;</span>");
  EXPECT_EQ(s.Send("GET", "/page").body, "<span>欢迎，</span>");
  // Asking for a template that does not exist is a bug: the crash guard answers.
  EXPECT_EQ(s.Send("GET", "/missing").status, 500);
}

TEST(CrashGuard, Answers500AndReportsWithCredentialsMasked) {
  webtest::Serving s;
  s.engine.Get("/boom", "Boom", [](Context&) -> awaitable<void> {
    throw std::runtime_error("the handler failed");
    co_return;
  });
  s.engine.Get("/late", "Late", [](Context& c) -> awaitable<void> {
    c.Json(200, "{\"success\":true}");
    throw std::logic_error("failed after answering");
    co_return;
  });
  s.Start();

  auto r = s.Send("GET", "/boom?x=1",
                  {{"Authorization", "Bearer sk-secret-1"},
                   {"Cookie", "channel_session=secret-2"},
                   {"X-Other", "visible"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Header("Content-Type"));
  EXPECT_TRUE(s.WaitForLog("| 500 |"));
  EXPECT_NE(s.RequestLog().find("GET      \"/boom?x=1\"\n"), std::string::npos);

  std::string report = s.CrashLog();
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
  EXPECT_NE(report.find("[crash guard] "), std::string::npos);
  EXPECT_NE(report.find("GET /boom?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nAuthorization: *\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nCookie: *\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nX-Other: visible\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\n\r\n\nthe handler failed\n"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos);

  // An answer set before the failure stands; the server goes on serving.
  auto late = s.Send("GET", "/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "{\"success\":true}");
  EXPECT_EQ(s.Send("GET", "/boom").status, 500);
}

TEST(CrashGuard, ABrokenConnectionIsRecordedForTheRequestLog) {
  webtest::Serving s;
  s.engine.Get("/pipe", "Pipe", [](Context&) -> awaitable<void> {
    throw std::system_error(EPIPE, std::system_category(), "write tcp");
    co_return;
  });
  s.Start();
  auto r = s.Send("GET", "/pipe", {{"Cookie", "secret"}});
  EXPECT_NE(r.status, 500);
  EXPECT_TRUE(s.WaitForLog("Error #01: write tcp: Broken pipe\n"));
  std::string report = s.CrashLog();
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u);
  EXPECT_NE(report.find(" write tcp: Broken pipe\nGET /pipe HTTP/1.1\r\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("[crash guard]"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos);
}

TEST(Server, AFailedWriteAppearsAsAnErrorLineOfTheRequestLog) {
  webtest::Serving s;
  s.engine.Get("/big", "Big", [](Context& c) -> awaitable<void> {
    c.Data(200, "application/octet-stream", std::string(64 << 20, 'x'));
    co_return;
  });
  s.Start();
  RawConnection conn(s.Port());
  conn.Write("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  conn.Read("HTTP/1.1 200");  // the answer is under way; the peer now goes away
  conn.Reset();
  ASSERT_TRUE(s.WaitForLog("Error #01: write tcp 127.0.0.1:"));
  EXPECT_NE(s.RequestLog().find("| 200 |"), std::string::npos);
  EXPECT_NE(s.RequestLog().find("->127.0.0.1:"), std::string::npos);
}

TEST(Server, HeadAnswersTheSameHeadWithoutBody) {
  webtest::Serving s;
  auto file = [](Context& c) -> awaitable<void> {
    c.Data(200, "text/css; charset=utf-8", "body { color: red }");
    co_return;
  };
  s.engine.Get("/f", "F", file);
  s.engine.Head("/f", "F", file);
  s.Start();
  auto get = s.Send("GET", "/f");
  auto head = s.Send("HEAD", "/f");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  EXPECT_EQ(get.body, "body { color: red }");
  // Nothing follows the head on the wire.
  EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  webtest::Serving s;
  s.engine.Get("/open/:id", "Open", answerTrail());
  s.engine.Post(
      "/echo", "Echo",
      [](Context& c) -> awaitable<void> {
        c.Data(200, "text/plain", "got " + c.request.body);
        co_return;
      },
      web::BodyLimit{1024});
  s.Start();

  RawConnection conn(s.Port());
  conn.Write("GET /open/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = conn.Read("handler 1");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(first.find("Connection:"), std::string::npos);
  conn.Write(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /open/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = conn.Read();
  auto echo = rest.find("got abc"), second = rest.find("handler 2");
  EXPECT_NE(echo, std::string::npos) << rest;
  EXPECT_NE(second, std::string::npos) << rest;
  EXPECT_LT(echo, second);
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos);

  // HTTP/1.0 closes unless asked to keep the connection.
  RawConnection old(s.Port());
  old.Write("GET /open/3 HTTP/1.0\r\n\r\n");
  std::string answer = old.Read();
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("handler 3"), std::string::npos);
}

TEST(Server, AnswersExpectContinueAndRefusesOversizedOrMalformedRequests) {
  webtest::Serving s;
  s.engine.Post(
      "/echo", "Echo",
      [](Context& c) -> awaitable<void> {
        c.Data(200, "text/plain", std::to_string(c.request.body.size()));
        co_return;
      },
      web::BodyLimit{1 << 20});
  s.engine.Get("/x", "X", answerTrail());
  s.Start();

  {
    RawConnection conn(s.Port());
    conn.Write(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(conn.Read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Write("hello");
    EXPECT_NE(conn.Read("\r\n\r\n5").find("HTTP/1.1 200 OK"), std::string::npos);
  }
  struct Case {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((1 << 20) + 1) +
           "\r\n\r\n" + std::string((1 << 20) + 1, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawConnection conn(s.Port());
    try {
      conn.Write(c.request);
    } catch (const std::exception&) {
      // The server may close before the whole oversized body is sent.
    }
    std::string answer = conn.Read();
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  // A body of exactly the limit is read and handled.
  auto full = s.Send("POST", "/echo", {}, std::string(1 << 20, 'c'));
  EXPECT_EQ(full.body, std::to_string(1 << 20));
}

testenv::HttpRequest getX() {
  testenv::HttpRequest r;
  r.target = "/x";
  return r;
}

TEST(Server, ListensOnIpv4AndIpv6AndReportsABusyPort) {
  webtest::Serving s;
  s.engine.Get("/x", "X", answerTrail());
  s.Start();
  EXPECT_EQ(testenv::Send(getX(), s.Port(), "127.0.0.1").status, 200);
  try {
    EXPECT_EQ(testenv::Send(getX(), s.Port(), "::1").status, 200);
    EXPECT_TRUE(s.WaitForLog("|             ::1 |"));
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }

  web::Server second(s.engine, 1);
  auto st = second.Listen(static_cast<std::uint16_t>(s.Port()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text,
            "listen tcp :" + std::to_string(s.Port()) + ": bind: address already in use");
}

}  // namespace

TEST(Server, MarksARequestAbandonedWhenItsClientLeavesWhileItIsHandled) {
  webtest::Serving s;
  std::atomic<bool> handling{false};
  std::atomic<int> seen{-1};  // what the handler saw at its end: 1 abandoned, 0 not
  s.engine.Get("/slow/:ms", "Slow", [&](Context& c) -> awaitable<void> {
    handling = true;
    const int wait = std::stoi(std::string(c.Param("ms")));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int waited = 0; waited < wait && !c.request.Abandoned(); waited += 10) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    seen = c.request.Abandoned() ? 1 : 0;
    c.Data(200, "text/plain", "done");
  });
  s.Start();
  auto waitFor = [](auto condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  };

  {
    RawConnection conn(s.Port());
    conn.Write("GET /slow/5000 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return handling.load(); }));
  }  // the client leaves
  ASSERT_TRUE(waitFor([&] { return seen.load() != -1; }));
  EXPECT_EQ(seen, 1);

  // A client that waits for its answer is not marked.
  seen = -1;
  RawConnection conn(s.Port());
  conn.Write("GET /slow/200 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.Read("done").find("done"), std::string::npos);
  EXPECT_EQ(seen, 0);
}
