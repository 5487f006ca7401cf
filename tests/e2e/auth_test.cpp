// Sign-in, sign-out and the access gate of the real binary against a private MariaDB.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "eventually.h"
#include "service_suite.h"
#include "session/codec.h"
#include "session/session.h"
#include "test_env.h"
#include "test_text.h"

using namespace tessavi;

namespace {

using testenv::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The name serves twice: it is the cookie's name in the header, and the codec takes it when
// encoding and decoding, so a value signed under another name is refused even when it arrives
// under this one.
constexpr const char* kCookieName = "channel_session";
constexpr const char* kJson = "application/json; charset=utf-8";

// Both values go into the JSON as they are, without escaping, so callers must pass text that holds
// no quotes, backslashes or control characters. The doubled braces are fmt's escape: "a" and "b"
// give {"username":"a","password":"b"}.
std::string credentials(std::string_view username, std::string_view password) {
  return fmt::format(R"({{"username":"{}","password":"{}"}})", username, password);
}

// Headers given by a caller replace the default list as a whole. A test that adds a Cookie must
// therefore repeat Content-Type, and one that passes an empty list hands over no Content-Type at
// all.
HttpResponse login(std::string body, Headers headers = {{"Content-Type", "application/json"}}) {
  return testenv::Request("POST", "/api/login", std::move(body), std::move(headers));
}

HttpResponse logout(Headers headers = {}) {
  return testenv::Get("/api/logout", std::move(headers));
}

// A cookie header value signed with the service's secret (or another), for `name`, at `signedAt`.
std::string mintCookie(const session::Values& values, std::int64_t signedAt = std::time(nullptr),
                       std::string_view secret = "test-session-secret",
                       std::string_view name = kCookieName) {
  // The second argument is the codec's clock. Fixing it at signedAt dates the signature, so a test
  // can make a cookie that is 31 days old without waiting.
  session::CookieCodec codec(std::string(secret), [signedAt] { return signedAt; });
  auto value = codec.Encode(name, values);
  // The function returns a value, and GoogleTest's ASSERT macros work only in functions that
  // return void. A failed encoding is therefore recorded here, and the cookie goes on with an
  // empty value.
  EXPECT_TRUE(value.has_value());
  // The header uses kCookieName even when the value was signed for another `name`. The service
  // then finds the cookie where it looks for it, and the signature alone decides.
  return std::string(kCookieName) + "=" + value.value_or("");
}

// The credential tag of a sign-in of an account whose stored hash is `hash`.
std::string credentialOf(std::string_view hash) {
  // The tag is computed from the stored hash, not from the password, so a new hash for the same
  // password also gives a new tag. It equals the service's own tag only while both use the same
  // secret.
  return session::Store("test-session-secret").CredentialTag(hash);
}

// The session values that a response's Set-Cookie carries.
std::optional<session::Values> sessionIn(const HttpResponse& r) {
  // No cookie at all is an ordinary result, nullopt, and fails nothing by itself; callers that
  // need a session check for it. A cookie that is there but does not decode is recorded as a
  // failure.
  auto value = testenv::CookieValue(r, kCookieName);
  if (!value) {
    return std::nullopt;
  }
  auto values = session::CookieCodec("test-session-secret").Decode(kCookieName, *value);
  // The streamed text is evaluated only when the expectation fails, so error() is not touched on a
  // successful decode.
  EXPECT_TRUE(values.has_value()) << values.error().text;
  return values ? std::optional(*values) : std::nullopt;
}

// The session values of a sign-in without its random sign-in id, which must be there.
session::Values withoutSignInId(session::Values values) {
  // The id differs at every sign-in, so no test can name it in advance. Its type and its length of
  // 24 are checked here, and then it is removed so that the rest can be compared with an exact
  // map. The argument is a copy, so the caller's values keep their id.
  auto id = values.find("sign_in");
  EXPECT_TRUE(id != values.end() && std::holds_alternative<std::string>(id->second) &&
              std::get<std::string>(id->second).size() == 24);
  if (id != values.end()) {
    values.erase(id);
  }
  return values;
}

// Turns an answer's Set-Cookie into what a browser would send back: name and value, without Path,
// Expires and the other attributes. With no cookie in the answer it records a failure and returns
// the name with an empty value.
std::string cookieHeaderFrom(const HttpResponse& r) {
  auto value = testenv::CookieValue(r, kCookieName);
  EXPECT_TRUE(value.has_value()) << r.raw;
  return std::string(kCookieName) + "=" + value.value_or("");
}

// The access gate's answer for a request it refuses. It writes no cookie, except when it empties
// a session whose account is refused for good: then a signed empty session.
void expectGateRedirect(const HttpResponse& r, std::string_view method,
                        bool emptiesSession = false) {
  EXPECT_EQ(r.status, 302) << r.raw;
  EXPECT_EQ(r.Header("Location"), "/login");
  if (emptiesSession) {
    // An absent cookie reads as nullopt, which is not equal to an empty map. The comparison
    // therefore demands that a cookie was written, that its signature holds and that it carries no
    // values.
    EXPECT_EQ(sessionIn(r), session::Values{}) << r.raw;
  } else {
    EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << r.raw;
  }
  // A GET gets a small HTML page with the link, while other methods get neither a body nor a
  // Content-Type. The nullopt comparison checks that the header is absent, not merely empty.
  if (method == "GET") {
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<a href=\"/login\">Found</a>.\n\n");
  } else {
    EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
    EXPECT_EQ(r.body, "");
  }
}

class Auth : public testenv::ServiceSuite {
 protected:
  // GoogleTest calls this once, before the suite's first test, so the tests share one service and
  // one database. Account names must therefore not clash between tests, and checks on the log
  // compare counts before and after a request instead of starting from zero.
  static void SetUpTestSuite() { StartService(); }

  // Inserts an account and returns its id. `status` absent stores NULL.
  static std::int64_t addUser(std::string_view name, std::string_view hash, std::int64_t role,
                              std::optional<std::int64_t> status = 1) {
    // The values are placed between plain quotes without SQL escaping, so names and hashes must
    // not contain a quote. The status is written unquoted, which lets an absent one become a real
    // NULL and not the text 'NULL'.
    db_->Exec(fmt::format(
        "INSERT INTO users (username, password, role, status) VALUES ('{}', '{}', {}, {})", name,
        hash, role, status ? std::to_string(*status) : "NULL"));
    // Reads the new row's id as the highest one, which holds as long as ids grow and nothing else
    // inserts a user between the two statements.
    return std::stoll(db_->Scalar("SELECT MAX(id) FROM users").value());
  }

  // The answer is compared as text, so the order of the members matters as well as their values.
  // `name` is the name as it was typed at sign-in, which may differ in case from the stored one.
  static std::string signedInAnswer(std::int64_t id, std::int64_t role, std::string_view name) {
    return fmt::format(
        R"({{"data":{{"id":{},"role":{},"username":"{}"}},"message":"登录成功","success":true}})",
        id, role, name);
  }

  // Whether the gate lets a request with this Cookie header through (the route's handler answers).
  static bool passesGate(const std::string& cookie) {
    // Any status but 302 counts as let through, including an error from the handler. Tests that
    // need the handler's success compare with 200 instead.
    return testenv::Get("/api/channels", {{"Cookie", cookie}}).status != 302;
  }
};

TEST_F(Auth, RefusesBodiesThatDoNotBind) {
  // The account exists and the password used below is its right one, so a body that was accepted
  // by mistake would show up as a sign-in and not as another failure.
  addUser("binder", testenv::BcryptHash("binder-pw"), 100);
  // The bodies cover text that is no JSON object, members that are empty, absent or null, and
  // members of the wrong type. The last one lacks just its closing brace: an object must be
  // complete, whereas text after a complete one is ignored, as
  // ReadsTheBodyAsJsonWhateverItsTypeAndMemberCase shows.
  const char* bodies[] = {
      "",
      "{}",
      "null",
      "not json",
      "[]",
      R"({"username":"binder","password":""})",
      R"({"username":"","password":"binder-pw"})",
      R"({"username":"binder"})",
      R"({"username":"binder","password":null})",
      R"({"username":1,"password":"binder-pw"})",
      R"({"username":"binder","password":123})",
      R"({"username":"binder","password":"binder-pw")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = login(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, testenv::ApiFailure("无效的参数"));
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  }
}

TEST_F(Auth, FailedChecksAnswerTheirTextAndLeaveTheSessionAlone) {
  const std::string hash = testenv::BcryptHash("right-pw");
  addUser("checked", hash, 100);
  addUser("disabled2", hash, 100, 2);
  addUser("disabled0", hash, 100, 0);
  addUser("disabled3", hash, 100, 3);
  addUser("disablednull", hash, 100, std::nullopt);
  addUser("customer", hash, 1);
  addUser("almost", hash, 9);
  addUser("unusable", "not-a-bcrypt-hash", 100);
  // The cases fix the order of the checks. The password comes first, so a disabled account or a
  // customer with a wrong password gets the same text as an unknown name; the status and role
  // texts appear only after the right password. Role 9 is the highest that the default minimum of
  // 10 refuses. The "unusable" account is tried with its stored text as the password, which must
  // not match by plain comparison.
  struct Case {
    const char* username;
    const char* password;
    const char* message;
  } cases[] = {
      {"checked", "wrong-pw", "用户名或密码错误"},
      {"nobody", "right-pw", "用户名或密码错误"},
      {"disabled2", "right-pw", "用户已被禁用"},
      {"disabled0", "right-pw", "用户已被禁用"},
      {"disabled3", "right-pw", "用户已被禁用"},
      {"disablednull", "right-pw", "用户已被禁用"},
      {"disabled2", "wrong-pw", "用户名或密码错误"},
      {"disabled3", "wrong-pw", "用户名或密码错误"},
      // Customers of the relay (role below LOGIN_MIN_ROLE, default 10) may not sign in.
      {"customer", "right-pw", "权限不足"},
      {"almost", "right-pw", "权限不足"},
      {"customer", "wrong-pw", "用户名或密码错误"},
      {"unusable", "not-a-bcrypt-hash", "用户名或密码错误"},
  };
  // A valid session goes along with each failing sign-in. No answer may replace its cookie, and
  // after the loop it must still open the gate.
  const std::string signedIn = testenv::SignedInCookie(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + " / " + c.password);
    auto r = login(credentials(c.username, c.password),
                   {{"Content-Type", "application/json"}, {"Cookie", signedIn}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, testenv::ApiFailure(c.message));
    EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << r.raw;
  }
  EXPECT_TRUE(passesGate(signedIn));
}

TEST_F(Auth, SignsInAndWritesTheSessionCookie) {
  const std::string signerHash = testenv::BcryptHash("signer-pw");
  const std::string lowestHash = testenv::BcryptHash("lowest-pw");
  std::int64_t id = addUser("signer", signerHash, 100);
  // Role 10 equals the default minimum and must be let in, the counterpart of role 9 in the test
  // above.
  std::int64_t lowest = addUser("lowest", lowestHash, 10);
  struct Case {
    std::int64_t id;
    std::int64_t role;
    const char* username;
    const char* password;
    std::string hash;
  } cases[] = {{id, 100, "signer", "signer-pw", signerHash},
               {lowest, 10, "lowest", "lowest-pw", lowestHash}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    // The service takes its own time somewhere between these two readings, so Expires must lie
    // between both plus 2592000 seconds, which is 30 days. With readings of 1000 and 1001, either
    // 2593000 or 2593001 is right.
    std::time_t before = std::time(nullptr);
    auto r = login(credentials(c.username, c.password));
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, signedInAnswer(c.id, c.role, c.username));

    // Set-Cookie: the value, then Path, Expires (an IMF-fixdate in GMT), Max-Age, HttpOnly,
    // SameSite, in that order.
    auto setCookies = r.Headers("Set-Cookie");
    ASSERT_EQ(setCookies.size(), 1u) << r.raw;
    const std::string& header = setCookies[0];
    const std::string head =
        "channel_session=" + testenv::CookieValue(r, kCookieName).value() + "; Path=/; Expires=";
    const std::string tail = "; Max-Age=2592000; HttpOnly; SameSite=Lax";
    ASSERT_TRUE(header.starts_with(head) && header.ends_with(tail)) << header;
    // With the known head and tail cut off, what remains is the date alone. Checking both ends
    // first also proves that no further attribute stands in the header.
    const std::string date = header.substr(head.size(), header.size() - head.size() - tail.size());
    std::tm tm{};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime returns the first character it did not read, so it must stop at the terminator. It
    // would also accept a day without its leading zero; the length of 29, as in "Sun, 06 Nov 1994
    // 08:49:37 GMT", rules that out.
    ASSERT_TRUE(end != nullptr && *end == '\0' && date.size() == 29) << date;
    // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result
    // on machines that are not set to UTC.
    std::time_t expires = timegm(&tm);
    EXPECT_GE(expires, before + 2592000);
    EXPECT_LE(expires, after + 2592000);

    auto values = sessionIn(r);
    ASSERT_TRUE(values);
    // Comparing the whole map also catches a value that should not be in the session, not just a
    // wrong or absent one.
    EXPECT_EQ(withoutSignInId(*values), (session::Values{{"credential", credentialOf(c.hash)},
                                                         {"role", c.role},
                                                         {"user_id", c.id},
                                                         {"username", std::string(c.username)}}));
    EXPECT_TRUE(passesGate(cookieHeaderFrom(r)));
  }
}

TEST_F(Auth, ASessionTooLongForItsCookieIsNotSaved) {
  // The name is bound as typed and the column's collation ignores trailing blanks, so this name
  // finds the account; kept as typed, it makes the cookie longer than 4096 characters.
  addUser("saver", testenv::BcryptHash("saver-pw"), 100);
  const std::string signedIn = testenv::SignedInCookie(*db_);
  // The name has 5 + 3200 = 3205 characters, and base64 makes four characters of every three
  // bytes, so the name alone takes more than 4270. The password is right, so the failure comes
  // from saving the session, after the account was accepted.
  auto r = login(credentials("saver" + std::string(3200, ' '), "saver-pw"),
                 {{"Content-Type", "application/json"}, {"Cookie", signedIn}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, testenv::ApiFailure("保存会话失败"));
  EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << r.raw;
  EXPECT_TRUE(passesGate(signedIn));
}

TEST_F(Auth, ReadsTheBodyAsJsonWhateverItsTypeAndMemberCase) {
  std::int64_t id = addUser("membercase", testenv::BcryptHash("member-pw"), 100);
  // The member names match in any case, the Content-Type does not matter, and unknown members are
  // skipped. In the fifth case the first complete object decides: the second object's "other" and
  // the trailing word are not read.
  struct Case {
    std::string body;
    Headers headers;
  } cases[] = {
      {R"({"USERNAME":"membercase","PASSWORD":"member-pw"})",
       {{"Content-Type", "application/json"}}},
      {R"({"Username":"membercase","Password":"member-pw"})", {}},
      {credentials("membercase", "member-pw"), {{"Content-Type", "text/plain"}}},
      {credentials("membercase", "member-pw"),
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {credentials("membercase", "member-pw") + R"( {"username":"other"} trailing)",
       {{"Content-Type", "application/json"}}},
      {R"({"extra":[1,2],"username":"membercase","password":"member-pw"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = login(c.body, c.headers);
    EXPECT_EQ(r.body, signedInAnswer(id, 100, "membercase"));
    EXPECT_TRUE(sessionIn(r).has_value());
  }
}

TEST_F(Auth, KeepsTheNameAsTypedWhenTheDatabaseMatchesAnotherCase) {
  std::int64_t id = addUser("MixedCase", testenv::BcryptHash("mixed-pw"), 100);
  // The answer and the session repeat the name as typed, while the id shows that the same account
  // was found each time. The query at the end checks that signing in did not rewrite the stored
  // name.
  for (const char* typed : {"mixedcase", "MIXEDCASE", "MixedCase"}) {
    SCOPED_TRACE(typed);
    auto r = login(credentials(typed, "mixed-pw"));
    EXPECT_EQ(r.body, signedInAnswer(id, 100, typed));
    auto values = sessionIn(r);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at("username"), session::Value(std::string(typed)));
  }
  EXPECT_EQ(db_->Scalar(fmt::format("SELECT username FROM users WHERE id = {}", id)), "MixedCase");
}

// The second "twin" password is right for the second row, yet it is refused because the lookup
// stops at the first. In the same way the disabled first "twindisabled" row decides, although the
// enabled second row has the same password.
TEST_F(Auth, TriesOnlyTheLowestIdOfASharedName) {
  std::int64_t first = addUser("twin", testenv::BcryptHash("first-pw"), 100);
  addUser("twin", testenv::BcryptHash("second-pw"), 100);
  addUser("twindisabled", testenv::BcryptHash("twin-pw"), 100, 2);
  addUser("twindisabled", testenv::BcryptHash("twin-pw"), 100, 1);

  EXPECT_EQ(login(credentials("twin", "first-pw")).body, signedInAnswer(first, 100, "twin"));
  EXPECT_EQ(login(credentials("twin", "second-pw")).body, testenv::ApiFailure("用户名或密码错误"));
  EXPECT_EQ(login(credentials("twindisabled", "twin-pw")).body,
            testenv::ApiFailure("用户已被禁用"));
}

TEST_F(Auth, VerifiesTheStoredHashForms) {
  // bcrypt reads at most 72 bytes of a password. Eight more characters therefore change nothing
  // and the longer password signs in, while 71 characters make a different password and fail.
  const std::string seventyTwo(72, 'p');
  const std::string hash72 = testenv::BcryptHash(seventyTwo);
  const std::string hash = testenv::BcryptHash("form-pw");  // "$2b$04$..."
  ASSERT_EQ(hash.substr(0, 7), "$2b$04$");
  // Swaps the seven characters of version and cost and keeps salt and digest. The 2a and 2y forms
  // of the same hash must still verify; costs 03 and 32 lie outside bcrypt's range of 4 to 31. The
  // assertion above guards the fixed cut at seven.
  auto withPrefix = [&](std::string_view prefix) { return std::string(prefix) + hash.substr(7); };
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
    bool signsIn;
  } cases[] = {
      {"exact72", hash72, seventyTwo, true},
      {"longer80", hash72, seventyTwo + "whatever", true},
      {"shorter71", hash72, seventyTwo.substr(0, 71), false},
      {"prefix2a", withPrefix("$2a$04$"), "form-pw", true},
      {"prefix2y", withPrefix("$2y$04$"), "form-pw", true},
      {"prefix2b", hash, "form-pw", true},
      {"trailingblanks", hash + "   ", "form-pw", true},
      {"tooshort", hash.substr(0, 58), "form-pw", false},
      {"cost03", withPrefix("$2b$03$"), "form-pw", false},
      {"cost32", withPrefix("$2b$32$"), "form-pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = addUser(c.name, c.stored, 100);
    auto r = login(credentials(c.name, c.password));
    EXPECT_EQ(r.body, c.signsIn ? signedInAnswer(id, 100, c.name)
                                : testenv::ApiFailure("用户名或密码错误"));
  }
}

TEST_F(Auth, NeverLogsPasswordsOrHashes) {
  const std::string hash = testenv::BcryptHash("Unlogged-Secret-7");
  addUser("logged", hash, 100);
  EXPECT_EQ(login(credentials("logged", "Unlogged-Secret-8")).body,
            testenv::ApiFailure("用户名或密码错误"));
  EXPECT_NE(login(credentials("logged", "Unlogged-Secret-7")).body.find("登录成功"),
            std::string::npos);
  const std::string lookup =
      "SELECT * FROM `users` WHERE username = 'logged' ORDER BY `users`.`id` LIMIT 1";
  // Waiting for the lookup's statement proves that logging works and has reached the captured
  // output. Without it, an empty log would pass the searches below.
  ASSERT_TRUE(server_->WaitForStdout(lookup));
  for (const std::string& log : {server_->Stdout(), server_->Stderr()}) {
    // The wrong and the right password share this beginning, so one search covers both. The hash
    // is searched without its version and cost, so that its salt and digest are found whatever
    // stands before them.
    EXPECT_EQ(log.find("Unlogged-Secret"), std::string::npos);
    EXPECT_EQ(log.find(hash.substr(7)), std::string::npos);
  }
}

TEST_F(Auth, ASecondSignInReplacesTheFirst) {
  std::int64_t a = addUser("first", testenv::BcryptHash("a-pw"), 100);
  const std::string secondHash = testenv::BcryptHash("b-pw");
  std::int64_t b = addUser("second", secondHash, 50);
  auto first = login(credentials("first", "a-pw"));
  auto firstSession = sessionIn(first);
  ASSERT_TRUE(firstSession);
  ASSERT_EQ(firstSession->at("user_id"), session::Value(a));
  // The first account's cookie goes along with the second sign-in, so the service starts from a
  // session that holds values. The exact comparison below shows that none of them is carried over.
  auto second = login(credentials("second", "b-pw"),
                      {{"Content-Type", "application/json"}, {"Cookie", cookieHeaderFrom(first)}});
  EXPECT_EQ(second.body, signedInAnswer(b, 50, "second"));
  auto secondSession = sessionIn(second);
  ASSERT_TRUE(secondSession);
  EXPECT_EQ(withoutSignInId(*secondSession),
            (session::Values{{"credential", credentialOf(secondHash)},
                             {"role", std::int64_t{50}},
                             {"user_id", b},
                             {"username", std::string("second")}}));
}

TEST_F(Auth, SignOutEmptiesTheSessionAndWritesACookieOnlyWhenItHeldSomething) {
  const std::string ok = R"({"message":"登出成功","success":true})";

  auto without = logout();
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.Header("Content-Type"), kJson);
  EXPECT_EQ(without.body, ok);
  EXPECT_TRUE(without.Headers("Set-Cookie").empty());

  const std::string signedIn = testenv::SignedInCookie(*db_);
  auto first = logout({{"Cookie", signedIn}});
  EXPECT_EQ(first.body, ok);
  auto setCookies = first.Headers("Set-Cookie");
  ASSERT_EQ(setCookies.size(), 1u);
  EXPECT_NE(setCookies[0].find("; Path=/; Expires="), std::string::npos) << setCookies[0];
  // Signing out does not expire the cookie in the browser. It replaces it with a signed empty
  // session of the usual 30 days, and the gate refuses that for lack of an account.
  EXPECT_NE(setCookies[0].find("; Max-Age=2592000; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(sessionIn(first), session::Values{});
  const std::string signedOut = cookieHeaderFrom(first);
  EXPECT_FALSE(passesGate(signedOut));

  auto second = logout({{"Cookie", signedOut}});
  EXPECT_EQ(second.body, ok);
  EXPECT_TRUE(second.Headers("Set-Cookie").empty());

  // A cookie that fails its checks holds nothing either: nothing to write.
  auto bad = logout({{"Cookie", std::string(kCookieName) + "=garbage"}});
  EXPECT_EQ(bad.body, ok);
  EXPECT_TRUE(bad.Headers("Set-Cookie").empty());
}

// A second instance on port 8081 shares the database and the session key.
TEST_F(Auth, SessionsEndAtSignOutAndWhenTheirPasswordChanges) {
  addUser("ender", testenv::BcryptHash("ender-pw"), 100);
  auto env = db_->ServiceEnv();
  // Only the address differs from the suite's own service. Both therefore accept each other's
  // cookies and read the same accounts, but each process has its own memory.
  env["LISTEN_ADDR"] = "127.0.0.1:8081";
  testenv::ServerProcess other;
  other.Start(env);
  auto gateOfOther = [](const std::string& cookie) {
    testenv::HttpRequest r;
    r.target = "/api/channels";
    r.headers = {{"Cookie", cookie}};
    return testenv::Send(r, 8081).status;
  };
  // The port may not be open yet, in which case Send throws; that counts as not ready and is tried
  // again. A redirect for an empty cookie shows that the gate itself is answering.
  ASSERT_TRUE(testenv::Eventually([&] {
    try {
      return gateOfOther("") == 302;
    } catch (const std::runtime_error&) {
      return false;
    }
  })) << other.Stderr();

  // Two sign-ins of one account within the same second still get cookies of their own.
  const std::string kept = cookieHeaderFrom(login(credentials("ender", "ender-pw")));
  const std::string leaving = cookieHeaderFrom(login(credentials("ender", "ender-pw")));
  // Name, password and perhaps the second are the same, so the random sign-in id is what tells the
  // two cookies apart. Without it, signing out of one would end the other too.
  ASSERT_NE(kept, leaving);
  ASSERT_TRUE(passesGate(leaving));
  ASSERT_EQ(gateOfOther(leaving), 200);

  // Signing out ends that cookie on this instance, even where a copy of it was kept; the other
  // sign-in goes on. The other instance does not know of it (kept in memory here).
  logout({{"Cookie", leaving}});
  expectGateRedirect(testenv::Get("/api/channels", {{"Cookie", leaving}}), "GET", true);
  EXPECT_TRUE(passesGate(kept));
  EXPECT_EQ(gateOfOther(leaving), 200);

  // A new password ends every session of the account on both instances; a sign-in with it
  // works on both.
  db_->Exec("UPDATE users SET password = '" + testenv::BcryptHash("new-pw") +
            "' WHERE username = 'ender'");
  EXPECT_FALSE(passesGate(kept));
  EXPECT_EQ(gateOfOther(kept), 302);
  const std::string fresh = cookieHeaderFrom(login(credentials("ender", "new-pw")));
  EXPECT_TRUE(passesGate(fresh));
  EXPECT_EQ(gateOfOther(fresh), 200);
}

TEST_F(Auth, GateRedirectsRequestsWithoutASessionBeforeTheHandlerRuns) {
  // The PUT case asks for status 2 on this channel, which starts at 1. Finding 1 at the end shows
  // that the refused request changed nothing, which the redirect alone would not prove.
  db_->Exec("INSERT INTO channels (`key`, name, status) VALUES ('sk-gate', 'gate', 1)");
  std::string channel = db_->Scalar("SELECT MAX(id) FROM channels").value();
  struct Case {
    const char* method;
    std::string target;
  } cases[] = {
      {"GET", "/dashboard"},
      {"GET", "/api/channels"},
      {"PUT", "/api/channel/" + channel + "/status"},
      {"GET", "/api/channel/" + channel + "/test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = testenv::Request(c.method, c.target,
                              c.method == std::string("PUT") ? R"({"status":2})" : "");
    expectGateRedirect(r, c.method);
  }
  EXPECT_EQ(db_->Scalar("SELECT status FROM channels WHERE id = " + channel), "1");
}

TEST_F(Auth, GateRefusesCookiesThatFailTheirChecksWithOneLogLine) {
  const std::int64_t now = std::time(nullptr);
  const std::string good = testenv::SignedInCookie(*db_);
  const std::string id = db_->Scalar("SELECT id FROM users WHERE username = 'operator'").value();
  // These values are complete and match a real account, so each minted case below fails for its
  // one defect. They hold no sign-in id, and the 29-day-old cookie made from them still passes, so
  // the gate does not demand one.
  const session::Values operatorSession{
      {"role", std::int64_t{100}},
      {"user_id", std::stoll(id)},
      {"username", std::string("operator")},
      {"credential", credentialOf(*db_->Scalar("SELECT password FROM users WHERE id = " + id))}};
  // One character in the middle of the value: still base64, but the signed bytes differ.
  std::string tampered = good;
  // The added 1 skips the equals sign, so that the change falls inside the value and not in the
  // cookie's name.
  const std::size_t prefix = std::string(kCookieName).size() + 1;
  char& middle = tampered[prefix + (good.size() - prefix) / 2];
  // An 'A' becomes 'B' and anything else becomes 'A', so the character changes whatever it was.
  middle = middle == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string cookie;
    const char* reason;
  } cases[] = {
      {"tampered", tampered, "cookiecodec: the value is not valid"},
      {"another key", mintCookie(operatorSession, now, "another-secret"),
       "cookiecodec: the value is not valid"},
      {"another cookie name", mintCookie(operatorSession, now, "test-session-secret", "other"),
       "cookiecodec: the value is not valid"},
      {"31 days old", mintCookie(operatorSession, now - 31 * 86400),
       "cookiecodec: expired timestamp"},
      {"too long", std::string(kCookieName) + "=" + std::string(4097, 'A'),
       "cookiecodec: the value is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "PUT"}) {
      // The log keeps the lines of earlier requests, so the check is on the difference. Exactly
      // one more line rules out both a silent refusal and one that is reported twice.
      const std::size_t before = testenv::CountOf(server_->Stderr(), "[sessions] ERROR! ");
      auto r = testenv::Request(
          method, method == std::string("GET") ? "/api/channels" : "/api/channel/1/status",
          R"({"status":2})", {{"Cookie", c.cookie}});
      expectGateRedirect(r, method);
      std::string err = server_->Stderr();
      EXPECT_EQ(testenv::CountOf(err, "[sessions] ERROR! "), before + 1) << err;
      EXPECT_TRUE(err.ends_with(std::string(" [sessions] ERROR! ") + c.reason + "\n")) << err;
    }
  }
  // A cookie signed 29 days ago is still good.
  EXPECT_TRUE(passesGate(mintCookie(operatorSession, now - 29 * 86400)));
  EXPECT_TRUE(passesGate(good));
}

TEST_F(Auth, GateRefusesSessionsWhoseAccountMayNoLongerOperate) {
  const std::int64_t now = std::time(nullptr);
  const std::string hash = testenv::BcryptHash("gate-pw");
  // The accounts share one hash, so one credential tag fits them and only the id varies. The role
  // stays 100 in the cookie even after the account is demoted, so a refusal must come from the
  // database. The name "someone" belongs to none of them, which shows that the gate does not
  // compare it.
  auto sessionOf = [&](std::int64_t id) {
    return mintCookie({{"role", std::int64_t{100}},
                       {"user_id", id},
                       {"username", std::string("someone")},
                       {"credential", credentialOf(hash)}},
                      now);
  };
  std::int64_t disabled = addUser("gatedisabled", hash, 100);
  std::int64_t demoted = addUser("gatedemoted", hash, 100);
  std::int64_t deleted = addUser("gatedeleted", hash, 100);
  std::int64_t kept = addUser("gatekept", hash, 100);
  // The cookies pass before the accounts are changed, so the later refusals can only come from
  // those changes.
  for (std::int64_t id : {disabled, demoted, deleted, kept}) {
    ASSERT_TRUE(passesGate(sessionOf(id)));
  }

  db_->Exec(fmt::format("UPDATE users SET status = 2 WHERE id = {}", disabled));
  db_->Exec(fmt::format("UPDATE users SET role = 1 WHERE id = {}", demoted));
  db_->Exec(fmt::format("DELETE FROM users WHERE id = {}", deleted));
  // A session without a user_id is refused and its cookie left alone. One whose user_id is present
  // but of the wrong type, or names an account that may not operate, or whose credential does not
  // fit, is refused and replaced by an empty session.
  enum Outcome { kPasses, kRefused, kRefusedAndEmptied };
  struct Case {
    const char* name;
    std::string cookie;
    Outcome outcome;
  } cases[] = {
      {"disabled since", sessionOf(disabled), kRefusedAndEmptied},
      {"demoted since", sessionOf(demoted), kRefusedAndEmptied},
      {"deleted since", sessionOf(deleted), kRefusedAndEmptied},
      {"unchanged", sessionOf(kept), kPasses},
      // No account has id 0, so a session holding user_id 0 names nobody who may operate.
      {"user_id 0", sessionOf(0), kRefusedAndEmptied},
      {"user_id as text", mintCookie({{"user_id", std::to_string(kept)}}, now), kRefusedAndEmptied},
      {"username and role only",
       mintCookie({{"role", std::int64_t{100}}, {"username", std::string("gatekept")}}, now),
       kRefused},
      {"user_id and credential alone",
       mintCookie({{"user_id", kept}, {"credential", credentialOf(hash)}}, now), kPasses},
      // Signed before sessions carried the credential tag: everyone signs in once again.
      {"no credential",
       mintCookie({{"role", std::int64_t{100}}, {"user_id", kept}, {"username", "gatekept"}}, now),
       kRefusedAndEmptied},
      {"credential of another password",
       mintCookie({{"user_id", kept}, {"credential", credentialOf(testenv::BcryptHash("x"))}}, now),
       kRefusedAndEmptied},
      {"credential as a number", mintCookie({{"user_id", kept}, {"credential", kept}}, now),
       kRefusedAndEmptied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testenv::Get("/dashboard", {{"Cookie", c.cookie}});
    if (c.outcome == kPasses) {
      EXPECT_NE(r.status, 302) << r.raw;
      EXPECT_TRUE(r.Headers("Set-Cookie").empty()) << r.raw;
    } else {
      expectGateRedirect(r, "GET", c.outcome == kRefusedAndEmptied);
    }
  }
  // The emptied session stays refused, and with nothing left to empty no further cookie is written.
  auto emptied = testenv::Get("/api/channels", {{"Cookie", sessionOf(disabled)}});
  expectGateRedirect(testenv::Get("/api/channels", {{"Cookie", cookieHeaderFrom(emptied)}}), "GET");
}

TEST(AuthWithoutDatabase, AnOutageRefusesSignInAndAnswers503WithoutALoop) {
  // This test stops its database, so it runs its own database and service and leaves those of the
  // Auth suite alone.
  testenv::PrivateMariaDb db;
  db.Start();
  db.Exec("INSERT INTO users (username, password, role, status) VALUES ('ops', '" +
          testenv::BcryptHash("ops-pw") + "', 100, 1)");
  testenv::ServerProcess server;
  server.Start(db.ServiceEnv());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  auto signedIn = login(credentials("ops", "ops-pw"));
  ASSERT_NE(signedIn.body.find("登录成功"), std::string::npos) << signedIn.body;
  const std::string cookie = cookieHeaderFrom(signedIn);

  // While the database cannot tell, sign-in fails as specified, and the gate neither lets
  // through nor sends to /login (which would send the signed-in browser straight back): 503,
  // in the envelope for the API, as a page that tries again by itself for the dashboard. The
  // session is kept.
  db.StopGracefully();
  // Repeating the round checks that the answers stay the same once the first requests have already
  // met the failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = login(credentials("ops", "ops-pw"));
    EXPECT_EQ(r.body, testenv::ApiFailure("用户名或密码错误"));
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());

    auto api = testenv::Get("/api/channels", {{"Cookie", cookie}});
    EXPECT_EQ(api.status, 503);
    EXPECT_EQ(api.Header("Content-Type"), "application/json; charset=utf-8");
    // rfind with position 0 tests for a prefix. The text after the colon depends on the database
    // error, so only the beginning and the end of the envelope are compared.
    EXPECT_EQ(api.body.rfind(R"({"message":"数据库暂不可用: )", 0), 0u) << api.body;
    EXPECT_NE(api.body.find(R"(","success":false})"), std::string::npos) << api.body;
    EXPECT_TRUE(api.Headers("Set-Cookie").empty());

    auto page = testenv::Get("/dashboard", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("数据库暂不可用，请稍后重试"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos);
    EXPECT_TRUE(page.Headers("Set-Cookie").empty());

    // The sign-in page still sends the session on, which now ends at that page: no loop.
    auto loginPage = testenv::Get("/login", {{"Cookie", cookie}});
    EXPECT_EQ(loginPage.status, 302);
    EXPECT_EQ(loginPage.Header("Location"), "/dashboard");
  }

  // Once the database is back, the same credentials and cookie work again: the outage's failed
  // connections were dropped, none is kept for reuse.
  db.Restart();
  EXPECT_NE(login(credentials("ops", "ops-pw")).body.find("登录成功"), std::string::npos)
      << server.Stdout();
  // The cookie from before the outage is used here, not a new one, and it must reach the handler
  // with 200. A session emptied during the outage would be redirected instead.
  EXPECT_EQ(testenv::Get("/api/channels", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(testenv::Get("/dashboard", {{"Cookie", cookie}}).status, 200);
}

TEST(LoginMinRole, AnythingButAnIntegerStopsStartUp) {
  testenv::PrivateMariaDb db;
  db.Start();
  // The whole text must be an integer: a leading blank or a fraction is refused, not trimmed or
  // cut to 10. The process must exit with code 1 and quote the value as it was given.
  for (const char* value : {"admin", " 10", "10.5"}) {
    SCOPED_TRACE(value);
    auto env = db.ServiceEnv();
    env["LOGIN_MIN_ROLE"] = value;
    testenv::ServerProcess server;
    server.Start(env);
    EXPECT_EQ(server.WaitForExit(), 1);
    EXPECT_NE(server.Stderr().find(fmt::format("LOGIN_MIN_ROLE 设置无效:\"{}\" 不是整数\n", value)),
              std::string::npos)
        << server.Stderr();
  }
}

TEST(LoginMinRole, DecidesWhoMaySignInAndPassTheGate) {
  testenv::PrivateMariaDb db;
  db.Start();
  const std::string hash = testenv::BcryptHash("pw");
  db.Exec("INSERT INTO users (username, password, role, status) VALUES ('customer', '" + hash +
          "', 1, 1), ('operator', '" + hash + "', 100, 1)");
  struct Case {
    const char* setting;
    const char* customer;  // the answer's message for the customer (role 1)
    const char* operatorMessage;
  } cases[] = {
      {"1", "登录成功", "登录成功"},
      {"-3", "登录成功", "登录成功"},
      {"101", "权限不足", "权限不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto env = db.ServiceEnv();
    env["LOGIN_MIN_ROLE"] = c.setting;
    testenv::ServerProcess server;
    server.Start(env);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
    for (auto [name, message] :
         {std::pair{"customer", c.customer}, std::pair{"operator", c.operatorMessage}}) {
      auto r = login(credentials(name, "pw"));
      EXPECT_NE(r.body.find(fmt::format(R"("message":"{}")", message)), std::string::npos)
          << name << ": " << r.body;
      if (std::string_view(message) == "登录成功") {
        // The gate must apply the same setting as the sign-in. If it kept to the default of 10,
        // the customer would sign in with role 1 and then be sent back to /login. Refused sign-ins
        // are left out, as they have no cookie to try.
        EXPECT_NE(testenv::Get("/api/channels", {{"Cookie", cookieHeaderFrom(r)}}).status, 302);
      }
    }
  }
}

}  // namespace
