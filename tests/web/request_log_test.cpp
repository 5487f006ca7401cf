/*
 * Checks the text the request log is built from: the compact duration form, the client address
 * chosen from peer and headers, and the finished line. Durations and addresses are tables run
 * through a loop. The line tests share a fixture that fixes the time zone, because their expected
 * strings contain a clock time. With colours off the whole line is compared, so a change in
 * padding, quoting or error lines shows up there.
 */
#include "web/request_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace tessavi;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(FormatDuration, WritesTheCompactForm) {
  // The unit follows the size of the value: below a second it is ns, µs or ms, with trailing zeros
  // dropped, so 1709720ns becomes 1.70972ms. From a minute on, smaller units are written even when
  // zero, so 60s is 1m0s and 1h is 1h0m0s.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {430627ns, "430.627µs"},
      {1ms, "1ms"},
      {1709720ns, "1.70972ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {2500ms, "2.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90s + 250ms, "1m30.25s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s, "26h3m4s"},
  };
  for (auto [d, text] : cases) {
    EXPECT_EQ(web::FormatDuration(d), text) << d.count();
  }
}

web::Request requestFrom(std::string peer, web::HeaderList headers) {
  web::Request r;
  r.peer = std::move(peer);
  r.headers = std::move(headers);
  return r;
}

TEST(ClientAddress, BelievesForwardingHeadersOnlyFromTrustedProxies) {
  const std::vector<IpRange> proxies = *ParseIpRanges("127.0.0.0/8, ::1");
  // Each row is evaluated twice, once with the loopback ranges trusted and once with none, so one
  // set of headers shows both outcomes.
  struct Case {
    const char* peer;
    web::HeaderList headers;
    const char* fromProxy;  // the peer is a trusted proxy
    const char* fromOther;  // no proxy is trusted
  } cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1", "127.0.0.1"},
      {"[::1]:5000", {}, "::1", "::1"},
      {"[2001:db8::7]:80", {}, "2001:db8::7", "2001:db8::7"},
      // The proxy appended the last entry; those before it are whatever the client sent.
      {"127.0.0.1:5000", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.2", "127.0.0.1"},
      {"[::1]:5000", {{"x-forwarded-for", "nope, 2001:db8::1 "}}, "2001:db8::1", "::1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "10.0.0.1, nope"}}, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", ""}}, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "bad"}, {"X-Real-IP", " 10.9.9.9"}},
       "10.9.9.9",
       "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Real-IP", "10.9.9.9, 10.8.8.8"}}, "127.0.0.1", "127.0.0.1"},
      // Only the first header of a name counts.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "bad"}, {"X-Forwarded-For", "10.0.0.1"}},
       "127.0.0.1",
       "127.0.0.1"},
      // A peer outside the trusted ranges is itself the client, whatever it forwards.
      {"192.0.2.1:5000", {{"X-Forwarded-For", "10.0.0.1"}}, "192.0.2.1", "192.0.2.1"},
      // An unusable peer address gives an empty field, whatever the headers say.
      {"garbage", {{"X-Forwarded-For", "10.0.0.1"}}, "", ""},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto request = requestFrom(c.peer, c.headers);
    EXPECT_EQ(web::ClientAddress(request, proxies), c.fromProxy);
    // With no trusted proxy the headers must have no effect, and the answer is the peer without
    // its port and brackets: "[::1]:5000" gives "::1".
    EXPECT_EQ(web::ClientAddress(request, {}), c.fromOther);
  }
}

class RequestLogLine : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tzset call makes the C library take up the
  // new TZ value, so local time conversion yields 07:08:09 on any machine.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2024-03-05 07:08:09 UTC.
  static system_clock::time_point when() { return system_clock::from_time_t(1709622489); }
};

TEST_F(RequestLogLine, HasTheFixedLayout) {
  // The entry keeps only a pointer to this vector, so the vector has to outlive the entry. An
  // empty list adds no error lines, just like the nullptr used further down.
  std::vector<std::string> none;
  web::RequestLogEntry e{when(), 200,  1709720ns, "127.0.0.1", "GET", "/static/css/style.css",
                         "",     &none};
  // Durations are right-aligned in 13 columns and addresses in 15. Methods are left-aligned in 7,
  // followed by two spaces, so GET is followed by six.
  EXPECT_EQ(web::FormatRequestLogLine(e, false),
            "[WEB] 2024/03/05 - 07:08:09 | 200 |     1.70972ms |       127.0.0.1 | GET      "
            "\"/static/css/style.css\"\n");
}

TEST_F(RequestLogLine, QuotesPathAndQueryAndListsErrors) {
  std::vector<std::string> errors = {"write tcp a->b: write: broken pipe", "second"};
  // Path and query are joined with "?" and quoted as one string. The newline in the path comes out
  // as a backslash and an n, so one request keeps to one line apart from its error lines.
  web::RequestLogEntry e{when(),    404,          430627ns,   "::1",
                         "OPTIONS", "/a \"b\"\n", "x=1&y=\\", &errors};
  // Padding counts characters, not bytes: "430.627µs" has 9 characters but 10 bytes in UTF-8, and
  // still gets 4 spaces to fill its 13 columns.
  EXPECT_EQ(web::FormatRequestLogLine(e, false),
            "[WEB] 2024/03/05 - 07:08:09 | 404 |     430.627µs |             ::1 | OPTIONS  "
            "\"/a \\\"b\\\"\\n?x=1&y=\\\\\"\n"
            "Error #01: write tcp a->b: write: broken pipe\n"
            "Error #02: second\n");
}

TEST_F(RequestLogLine, CutsLongDurationsToSecondsAndKeepsWideFields) {
  web::RequestLogEntry e{when(),     500, 90s + 123ms, "2001:db8:1234:5678::abcd",
                         "PROPFIND", "/", "",          nullptr};
  // FormatDuration alone would keep the fraction, as in 1m30.123s; the log line drops it once a
  // minute is passed. The 24-character address and the 8-letter method exceed their columns and
  // are written whole, pushing the rest to the right.
  EXPECT_EQ(web::FormatRequestLogLine(e, false),
            "[WEB] 2024/03/05 - 07:08:09 | 500 |         1m30s | 2001:db8:1234:5678::abcd | "
            "PROPFIND  \"/\"\n");
}

TEST_F(RequestLogLine, ColoursStatusAndMethod) {
  // The status colour goes by class, with 499 coloured like 404, and 101 sharing the colour of
  // 500. An unknown method such as BREW gets the plain reset sequence as its colour.
  struct Case {
    int status;
    const char* method;
    const char* statusColour;
    const char* methodColour;
  } cases[] = {
      {200, "GET", "\x1b[97;42m", "\x1b[97;44m"},     {204, "POST", "\x1b[97;42m", "\x1b[97;46m"},
      {302, "PUT", "\x1b[90;47m", "\x1b[90;43m"},     {404, "DELETE", "\x1b[90;43m", "\x1b[97;41m"},
      {499, "PATCH", "\x1b[90;43m", "\x1b[97;42m"},   {500, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
      {101, "OPTIONS", "\x1b[97;41m", "\x1b[90;47m"}, {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    web::RequestLogEntry e{when(), c.status, 1ms, "127.0.0.1", c.method, "/", "", nullptr};
    std::string line = web::FormatRequestLogLine(e, true);
    // The expected text stops right after the method name, so the padding behind it is not
    // compared. The search below then checks that the colour is reset before the path.
    std::string expected = std::string("[WEB] 2024/03/05 - 07:08:09 |") + c.statusColour + " " +
                           std::to_string(c.status) +
                           " \x1b[0m|           1ms |       127.0.0.1 |" + c.methodColour + " " +
                           c.method;
    EXPECT_EQ(line.substr(0, expected.size()), expected) << c.status << " " << c.method;
    EXPECT_NE(line.find(" \x1b[0m \"/\"\n"), std::string::npos) << line;
  }
}

}  // namespace
