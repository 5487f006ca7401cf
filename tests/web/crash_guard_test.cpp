/*
 * Lets handlers throw inside a running server and checks three results: the answer the client
 * gets, the crash report and the request log. An ordinary exception becomes an empty 500 unless an
 * answer was already set, and a broken pipe is handled apart from that. Both kinds write a report
 * in which credentials are masked.
 */
#include "web/crash_guard.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "serving.h"

using namespace tessavi;

namespace {

using boost::asio::awaitable;
using web::Context;

TEST(CrashGuard, Answers500AndReportsWithCredentialsMasked) {
  webtest::Serving s;
  s.engine.Get("/boom", "Boom", [](Context&) -> awaitable<void> {
    throw std::runtime_error("the handler failed");
    // Never reached, but co_return makes the lambda a coroutine, so the exception comes out when
    // the handler is awaited and not when it is called.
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
  // Waiting for the line first keeps the RequestLog() check below from reading too early.
  EXPECT_TRUE(s.WaitForLog("| 500 |"));
  EXPECT_NE(s.RequestLog().find("GET      \"/boom?x=1\"\n"), std::string::npos);

  std::string report = s.CrashLog();
  // rfind() with position 0 can match only at the start, so this tests a prefix: two newlines,
  // then the terminal code for red.
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
  EXPECT_NE(report.find("[crash guard] "), std::string::npos);
  EXPECT_NE(report.find("GET /boom?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nAuthorization: *\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nCookie: *\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nX-Other: visible\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\n\r\n\nthe handler failed\n"), std::string::npos);
  // Both credentials sent above contain "secret", so one search covers the Authorization and the
  // Cookie value.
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
  // With EPIPE the failure goes to the request log as a numbered error and no 500 is produced. The
  // crash report still has the request head, but not the "[crash guard]" tag.
  EXPECT_TRUE(s.WaitForLog("Error #01: write tcp: Broken pipe\n"));
  std::string report = s.CrashLog();
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u);
  EXPECT_NE(report.find(" write tcp: Broken pipe\nGET /pipe HTTP/1.1\r\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("[crash guard]"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos);
}

}  // namespace
