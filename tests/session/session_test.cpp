/*
 * Checks how a session reads typed values from a request's cookie and writes changes back as a
 * Set-Cookie header. The fixture holds one store with a fixed clock, the request headers and the
 * cookies written so far; a test fills the headers, calls handle() and inspects what Save passed
 * to the callback. Request cookies are signed by the same store, or altered by one character so
 * that they fail its check. Log output is caught by pointing standard error at a file. A
 * parameterised suite tests the choice among several cookies on its own.
 */
#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

using namespace tessavi;

namespace {

// 14 Nov 2023 22:13:20 GMT. The expected expiry is this plus the 2592000 seconds (30 days) of
// Max-Age: 14 Dec 2023 22:13:20.
constexpr std::int64_t kNow = 1700000000;

// Everything written to standard error (the process log) while `fn` runs.
template <class F>
std::string captureStderr(F fn) {
  std::string path = testenv::MakeTempDir("session-log") + "/stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps a second descriptor for the real standard error, which the last dup2 needs to put it
  // back. After the first dup2 the file stays open as descriptor 2, so `file` itself can be closed
  // at once.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return testenv::ReadFile(path);
}

// True for one process-log line "YYYY/MM/DD HH:MM:SS <text>\n".
bool isLogLine(std::string_view line, std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // The exact size, 20 characters plus the text plus the newline, keeps the indexing below in
  // range and also rejects a log that holds a second line.
  if (line.size() != kShape.size() + text.size() + 1 || line.back() != '\n') {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
      return false;
    }
  }
  return line.substr(kShape.size(), text.size()) == text;
}

// The cookie value of a Set-Cookie header value.
std::string valueOf(std::string_view setCookie) {
  // The first '=' ends the name, so padding in the value is kept: "channel_session=AB==; Path=/"
  // gives "AB==".
  std::size_t start = setCookie.find('=') + 1;
  return std::string(setCookie.substr(start, setCookie.find(';') - start));
}

class SessionTest : public ::testing::Test {
 protected:
  session::Store store{"secret", [] { return kNow; }};
  session::Session::HeaderList headers;
  std::vector<std::string> setCookies;

  session::Session handle() {
    // One call of the callback is one Set-Cookie header, so the size of `setCookies` counts the
    // writes.
    return session::Session(store, headers, [this](std::string v) { setCookies.push_back(v); });
  }

  std::string signedCookie(const session::Values& values) {
    // The result is dereferenced unchecked, so the values must be short enough to encode; the 3500
    // characters of the failing save below are not.
    return *store.Codec().Encode(session::kCookieName, values);
  }
  std::string tamperedCookie() {
    std::string v = signedCookie({{"user_id", std::int64_t{1}}});
    // Picks a letter that differs from the one there, so the value changes but keeps its length.
    v[10] = v[10] == 'A' ? 'B' : 'A';
    return v;
  }
};

TEST_F(SessionTest, SavesOnlyWhenWrittenWithAttributesInOrder) {
  auto s = handle();
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_TRUE(setCookies.empty());

  s.Set("user_id", std::int64_t{7});
  s.Set("username", "root");
  s.Set("role", std::int64_t{1});
  ASSERT_TRUE(s.Save().has_value());
  ASSERT_EQ(setCookies.size(), 1u);
  // The comparison needs an encoding that repeats for the same values, key and time; the fixture's
  // clock holds the time still.
  std::string value =
      signedCookie({{"user_id", std::int64_t{7}}, {"username", "root"}, {"role", std::int64_t{1}}});
  EXPECT_EQ(setCookies[0], "channel_session=" + value +
                               "; Path=/; Expires=Thu, 14 Dec 2023 22:13:20 GMT; "
                               "Max-Age=2592000; HttpOnly; SameSite=Lax");
  // Saved once; nothing new to write.
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(setCookies.size(), 1u);
  // Deleting a key that is not there still counts as a write.
  s.Delete("absent");
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(setCookies.size(), 2u);
}

TEST_F(SessionTest, ReadsTheCookieWithTypedValues) {
  headers = {{"Cookie", "theme=dark; channel_session=" +
                            signedCookie({{"user_id", std::int64_t{0}}, {"username", "42"}})}};
  auto s = handle();
  // The stored types survive: zero is a present integer, not a missing key, and "42" stays text.
  EXPECT_EQ(s.Get("user_id"), std::optional<session::Value>(std::int64_t{0}));
  EXPECT_EQ(s.Get("username"), std::optional<session::Value>(std::string("42")));
  EXPECT_EQ(s.Get("role"), std::nullopt);
}

TEST_F(SessionTest, BadCookieIsDecodedOnceAndLoggedOnce) {
  headers = {{"Cookie", "channel_session=" + tamperedCookie()}};
  std::string log = captureStderr([&] {
    auto s = handle();
    EXPECT_EQ(s.Get("user_id"), std::nullopt);
    EXPECT_EQ(s.Get("username"), std::nullopt);
    s.Clear();
    // A failing ASSERT returns from the lambda only, so captureStderr still restores standard
    // error.
    ASSERT_TRUE(s.Save().has_value());
    s.Set("user_id", std::int64_t{3});
    ASSERT_TRUE(s.Save().has_value());
  });
  EXPECT_TRUE(isLogLine(log, "[sessions] ERROR! cookiecodec: the value is not valid")) << log;
  // The bad cookie is replaced by the written one; clearing an empty map wrote nothing.
  EXPECT_EQ(setCookies.size(), 1u);
}

TEST_F(SessionTest, UntouchedSessionDoesNoCookieWork) {
  headers = {{"Cookie", "channel_session=" + tamperedCookie()}};
  std::string log = captureStderr([&] {
    auto s = handle();
    (void)s;
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(setCookies.empty());
}

TEST_F(SessionTest, ClearWritesOnlyWhenAKeyWasPresent) {
  {
    auto s = handle();  // no cookie at all
    s.Clear();
    ASSERT_TRUE(s.Save().has_value());
    EXPECT_TRUE(setCookies.empty());
  }
  headers = {{"Cookie", "channel_session=" +
                            signedCookie({{"user_id", std::int64_t{1}}, {"username", "a"}})}};
  {
    auto s = handle();
    s.Clear();
    ASSERT_TRUE(s.Save().has_value());
    ASSERT_EQ(setCookies.size(), 1u);
  }
  // The signed-out cookie holds an empty map: clearing it again writes nothing.
  std::string signedOut = valueOf(setCookies[0]);
  EXPECT_TRUE(store.Codec().Decode(session::kCookieName, signedOut)->empty());
  headers = {{"Cookie", "channel_session=" + signedOut}};
  auto s = handle();
  s.Clear();
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(setCookies.size(), 1u);
}

TEST_F(SessionTest, FailedSaveReturnsTheErrorAndStaysWritten) {
  auto s = handle();
  s.Set("username", std::string(3500, 'x'));
  auto first = s.Save();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "cookiecodec: the value is too long");
  EXPECT_FALSE(s.Save().has_value());  // still written, so it tries again
  EXPECT_TRUE(setCookies.empty());
  s.Set("username", "short");
  EXPECT_TRUE(s.Save().has_value());
  EXPECT_EQ(setCookies.size(), 1u);
}

struct CookieCase {
  const char* what;
  session::Session::HeaderList headers;
  // nullopt means that no usable cookie was found, whereas "" means that one was found and its
  // value is empty.
  std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CookieCase; a failure then shows the case's name instead of its bytes.
void PrintTo(const CookieCase& c, std::ostream* os) {
  *os << c.what;
}

class FindCookie : public ::testing::TestWithParam<CookieCase> {};

TEST_P(FindCookie, FirstValidCookieOfThatNameCounts) {
  EXPECT_EQ(session::FindCookie(GetParam().headers, "channel_session"), GetParam().expected);
}

// Skipping is for malformed values: a backslash, an inner quote or a non-ASCII byte passes the
// search on to the next cookie, while an empty value ends it. The header name matches in any case,
// the cookie name only exactly.
INSTANTIATE_TEST_SUITE_P(
    Session, FindCookie,
    ::testing::Values(
        CookieCase{"none", {{"Accept", "channel_session=x"}}, std::nullopt},
        CookieCase{"among others", {{"Cookie", "a=1; channel_session=AB-_=; b=2"}}, "AB-_="},
        CookieCase{"first of two in one header",
                   {{"Cookie", "channel_session=A; channel_session=B"}},
                   "A"},
        CookieCase{"first of two headers",
                   {{"cookie", "channel_session=A"}, {"COOKIE", "channel_session=B"}},
                   "A"},
        CookieCase{
            "invalid value skipped", {{"Cookie", "channel_session=a\\b; channel_session=B"}}, "B"},
        CookieCase{"non-ASCII value skipped",
                   {{"Cookie", "channel_session=\xC3\xA9"}, {"Cookie", "channel_session=B"}},
                   "B"},
        CookieCase{
            "quote inside skipped", {{"Cookie", "channel_session=a\"b;channel_session=C"}}, "C"},
        CookieCase{"quoted value unwrapped", {{"Cookie", "channel_session=\"AB==\""}}, "AB=="},
        CookieCase{"blanks around parts", {{"Cookie", "  channel_session=A ;b=2"}}, "A"},
        CookieCase{"empty value counts", {{"Cookie", "channel_session=; channel_session=B"}}, ""},
        CookieCase{"a bare name is an empty value", {{"Cookie", "a=1; channel_session; b=2"}}, ""},
        CookieCase{"name is case-sensitive", {{"Cookie", "Channel_Session=A"}}, std::nullopt},
        CookieCase{
            "other cookie with that prefix", {{"Cookie", "channel_session2=A"}}, std::nullopt}));

// FindCookie judges the form of a value and not its signature, so the tampered one is chosen and
// the session stays empty although a correctly signed cookie follows it.
TEST_F(SessionTest, FirstValidCookieIsUsedEvenWhenItFailsItsChecks) {
  std::string good = signedCookie({{"user_id", std::int64_t{9}}});
  headers = {{"Cookie", "channel_session=" + tamperedCookie() + "; channel_session=" + good}};
  std::string log = captureStderr([&] {
    auto s = handle();
    EXPECT_EQ(s.Get("user_id"), std::nullopt);
  });
  EXPECT_NE(log.find("[sessions] ERROR! cookiecodec: the value is not valid"), std::string::npos);
}

}  // namespace
