// Who gets in and what gets logged, against the real binary and a private MariaDB: deleted
// accounts, sign-in throttling, cross-site requests, log injection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "test_env.h"
#include "test_text.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// raw is the response as received, headers included; body is what follows the first blank line.
// status stays 0 when too little arrived to hold a status line.
struct Answer {
  int status = 0;
  std::string body;
  std::string raw;
};

// One request on a connection of its own from `source`, read until the server closes.
Answer send(const std::string& method, const std::string& target, const std::string& body,
            const Headers& headers = {}, const char* source = "127.0.0.1") {
  // The Host value is fixed; the Origin values in the cross-site tests are chosen to match or miss
  // it.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
  }
  // A GET is sent without a length, so its body must be empty, as it is in all calls here.
  if (method != "GET") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asking the server to close is what marks the end of the response, as the client reads until
  // then.
  request += "Connection: close\r\n\r\n" + body;
  testenv::ClientSocket client(8080, source);
  client.Write(request);
  client.ClosedWithin(20s);
  Answer a;
  a.raw = client.Received();
  // "HTTP/1.1 " takes nine characters, so the three status digits sit at offsets 9 to 11.
  if (a.raw.size() > 12) {
    a.status = std::stoi(a.raw.substr(9, 3));
  }
  auto bodyAt = a.raw.find("\r\n\r\n");
  a.body = bodyAt == std::string::npos ? "" : a.raw.substr(bodyAt + 4);
  return a;
}

// The name and password go into the JSON unescaped, so they must not hold quotes, backslashes or
// control characters. The log injection test writes its own JSON for that reason.
Answer signIn(const std::string& name, const std::string& password,
              const char* source = "127.0.0.1", const Headers& headers = {}) {
  return send("POST", "/api/login",
              fmt::format(R"({{"username":"{}","password":"{}"}})", name, password), headers,
              source);
}

// Looks for the exact JSON fragment, so the order of the two fields and the absence of blanks
// matter.
bool signedIn(const Answer& a) {
  return a.status == 200 &&
         a.body.find(R"("message":"登录成功","success":true)") != std::string::npos;
}

// A private database with two accounts and one channel, and the server running on top of it. send
// uses the fixed port 8080, so only one Service may be alive at a time.
class Service {
 public:
  // The order matters: the database must be up to accept the rows, and its ServiceEnv is needed to
  // start the server. Entries of extra replace those of the same name.
  explicit Service(std::map<std::string, std::string> extra = {}) {
    db_.Start();
    db_.Exec("INSERT INTO users (id, username, password, role, status) VALUES (1, 'ops', '" +
             testenv::BcryptHash("ops-pw") + "', 100, 1), (2, 'other', '" +
             testenv::BcryptHash("other-pw") + "', 100, 1)");
    db_.Exec(
        "INSERT INTO channels (id, type, `key`, name, status, base_url, models) VALUES"
        " (1, 1, 'sk-1', 'one', 1, 'http://127.0.0.1:9', 'gpt-4o-mini')");
    auto env = db_.ServiceEnv();
    for (auto& [k, v] : extra) {
      env[k] = v;
    }
    server_.Start(env);
    // An EXPECT, because a fatal ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server_.WaitUntilListening()) << server_.Stderr();
  }
  testenv::PrivateMariaDb& Db() { return db_; }
  testenv::ServerProcess& Server() { return server_; }
  std::string Cookie() { return testenv::SignedInCookie(db_, "ops"); }

 private:
  // Declared before the server so that it is destroyed after it: the server never outlives its
  // database in an orderly teardown.
  testenv::PrivateMariaDb db_;
  testenv::ServerProcess server_;
};

TEST(DeletedAccounts, CannotSignInAndTheirSessionsEndWithTheStatementsUnchanged) {
  Service service;
  const std::string cookie = service.Cookie();
  // Both ways in work before the deletion, so the refusals below can only come from the deleted_at
  // value.
  ASSERT_TRUE(signedIn(signIn("ops", "ops-pw")));
  ASSERT_EQ(send("GET", "/api/channels", "", {{"Cookie", cookie}}).status, 200);

  // The row stays in the table and is merely marked, which is why the lookups below still find it.
  service.Db().Exec("UPDATE users SET deleted_at = NOW(3) WHERE id = 1");
  // Marks the end of the output so far, so the search below skips the statements of the successful
  // requests above.
  std::size_t mark = service.Server().Stdout().size();
  auto refused = signIn("ops", "ops-pw");
  // The same answer as for a wrong password, so the reply does not reveal that the account was
  // deleted.
  EXPECT_EQ(refused.body, testenv::ApiFailure("用户名或密码错误"));
  auto gate = send("GET", "/api/channels", "", {{"Cookie", cookie}});
  EXPECT_EQ(gate.status, 302);
  EXPECT_NE(gate.raw.find("Location: /login\r\n"), std::string::npos);
  EXPECT_NE(gate.raw.find("Set-Cookie: channel_session="), std::string::npos)
      << "the session is emptied";

  // The same two lookups reach the database and its statement log as for a live account: each
  // finds its row.
  ASSERT_TRUE(service.Server().WaitForStdout("`users`.`id` = 1 ORDER BY"));
  std::string log = service.Server().Stdout().substr(mark);
  for (const char* statement :
       {"SELECT * FROM `users` WHERE username = 'ops' ORDER BY `users`.`id` LIMIT 1",
        "SELECT * FROM `users` WHERE `users`.`id` = 1 ORDER BY `users`.`id` LIMIT 1"}) {
    auto at = log.find(statement);
    ASSERT_NE(at, std::string::npos) << statement << "\n" << log;
    // The row count stands before the statement in its log entry, hence the search backwards from
    // the statement.
    auto rows = log.rfind("[rows:", at);
    EXPECT_EQ(log.substr(rows, 8), "[rows:1]") << statement;
  }

  // The other account is untouched.
  EXPECT_TRUE(signedIn(signIn("other", "other-pw")));
}

// Three failures per name and address, five per address, within two seconds; 127.0.0.9 is a
// trusted proxy.
class Throttling : public ::testing::Test {
 protected:
  // One service is shared by all tests of the suite, and its failure counts live on from one test
  // to the next. Each test therefore signs in from client addresses of its own; a new test needs
  // unused ones too.
  static void SetUpTestSuite() {
    service_ = new Service({{"LOGIN_FAILURES_PER_NAME", "3"},
                            {"LOGIN_FAILURES_PER_ADDRESS", "5"},
                            {"LOGIN_FAILURE_WINDOW", "2s"},
                            {"TRUSTED_PROXIES", "127.0.0.9"}});
  }
  static void TearDownTestSuite() { delete service_; }
  static Service* service_;
};

Service* Throttling::service_ = nullptr;

const std::string kTooMany = testenv::ApiFailure("登录失败次数过多，请稍后再试");

TEST_F(Throttling, FailuresPerNameAndPerAddressAreThrottledUntilTheWindowPasses) {
  // These three failures use up the limit for this name and address. The checks up to the sleep
  // have to fit into the two-second window, or the first failures would expire.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(signIn("OPS", "wrong", "127.0.0.2").body, testenv::ApiFailure("用户名或密码错误"))
        << i;
  }
  // The name counts in any letter case; even the right password is not checked now.
  auto throttled = signIn("ops", "ops-pw", "127.0.0.2");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body, kTooMany);
  // The same name from another address, and another name from this one, still go through.
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.3")));
  EXPECT_EQ(signIn("other", "wrong", "127.0.0.2").body, testenv::ApiFailure("用户名或密码错误"));
  // The fifth counted failure: 3 for "OPS", 1 for "other" and this one. It is still answered as a
  // wrong password, which shows that the throttled attempt above was not counted against the
  // address.
  EXPECT_EQ(signIn("nobody", "wrong", "127.0.0.2").body, testenv::ApiFailure("用户名或密码错误"));
  // Five failures from the address: now nothing from it is checked.
  EXPECT_EQ(signIn("other", "other-pw", "127.0.0.2").body, kTooMany);

  // Slightly longer than the two-second window, so all five failures have expired.
  std::this_thread::sleep_for(2100ms);
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.2")));
}

TEST_F(Throttling, ASuccessClearsTheNamesCount) {
  EXPECT_EQ(signIn("ops", "wrong", "127.0.0.4").body, testenv::ApiFailure("用户名或密码错误"));
  EXPECT_EQ(signIn("ops", "wrong", "127.0.0.4").body, testenv::ApiFailure("用户名或密码错误"));
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.4")));
  EXPECT_EQ(signIn("ops", "wrong", "127.0.0.4").body, testenv::ApiFailure("用户名或密码错误"));
  // This line proves the clearing: without it this would be the fourth attempt after three
  // failures and would be throttled. The four failures in total stay below the address limit of
  // five, so that limit cannot interfere.
  EXPECT_EQ(signIn("ops", "wrong", "127.0.0.4").body, testenv::ApiFailure("用户名或密码错误"));
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.4")));
}

TEST_F(Throttling, EverySpellingTheDatabaseTakesForAnAccountSharesItsCount) {
  // The table's collation matches all three to the account "ops".
  for (const char* spelling : {"ops", "ops ", "öps"}) {
    EXPECT_EQ(signIn(spelling, "wrong", "127.0.0.7").body, testenv::ApiFailure("用户名或密码错误"))
        << spelling;
  }
  // The fourth spelling meets the three failures of the others. Only three came from this address,
  // so it is the name limit that refuses.
  EXPECT_EQ(signIn("OPS", "ops-pw", "127.0.0.7").body, kTooMany);
  // Nobody elsewhere is locked out by it.
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.8")));
  // A name that matches no account counts as typed.
  for (int i = 0; i < 3; ++i) {
    signIn("ghost", "wrong", "127.0.0.8");
  }
  EXPECT_EQ(signIn("ghost", "wrong", "127.0.0.8").body, kTooMany);
  // With the trailing blank it is another name with a count of its own. The address has three
  // failures so far, fewer than five, so the attempt is still checked.
  EXPECT_EQ(signIn("ghost ", "wrong", "127.0.0.8").body, testenv::ApiFailure("用户名或密码错误"));
}

TEST_F(Throttling, BehindATrustedProxyTheAddressItAppendedCounts) {
  std::size_t mark = service_->Server().Stdout().size();
  auto via = [](const char* forwarded) { return Headers{{"X-Forwarded-For", forwarded}}; };
  for (int i = 0; i < 3; ++i) {
    signIn("ops", "wrong", "127.0.0.9", via("203.0.113.5, 198.51.100.1"));
  }
  // Forged entries before the proxy's own cannot make it another client...
  EXPECT_EQ(signIn("ops", "ops-pw", "127.0.0.9", via("1.1.1.1, 198.51.100.1")).body, kTooMany);
  // ...but another client behind the same proxy is one.
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.9", via("198.51.100.2"))));
  // From a peer that is no trusted proxy the header is not believed.
  for (int i = 0; i < 3; ++i) {
    signIn("ops", "wrong", "127.0.0.5", via("198.51.100.3"));
  }
  EXPECT_EQ(signIn("ops", "ops-pw", "127.0.0.5", via("198.51.100.4")).body, kTooMany);

  // The request log names the same clients.
  std::string log = service_->Server().Stdout().substr(mark);
  for (const char* client : {"198.51.100.1", "198.51.100.2", "127.0.0.5"}) {
    EXPECT_NE(log.find(fmt::format(" | {:>15} |", client)), std::string::npos) << client;
  }
  for (const char* forged : {"203.0.113.5", "1.1.1.1", "198.51.100.3", "198.51.100.4"}) {
    EXPECT_EQ(log.find(forged), std::string::npos) << forged;
  }
}

TEST_F(Throttling, AnOutageLocksNobodyOutAfterwards) {
  service_->Db().StopGracefully();
  // Six attempts exceed both limits, three per name and five per address. None is answered as
  // throttled, so a sign-in that fails because the database is down is not counted.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(signIn("ops", "ops-pw", "127.0.0.6").body, testenv::ApiFailure("用户名或密码错误"))
        << i;
  }
  // The later tests of the suite share this database, so it has to come back up.
  service_->Db().Restart();
  EXPECT_TRUE(signedIn(signIn("ops", "ops-pw", "127.0.0.6")));
}

class CrossSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() { delete service_; }
  static Service* service_;
};

Service* CrossSite::service_ = nullptr;

TEST_F(CrossSite, APIRequestsThatBrowsersMarkAsCrossSiteChangeNothing) {
  // A valid session, so the refusals below are due to the request headers and not to a missing
  // sign-in.
  const std::string cookie = service_->Cookie();
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"POST", "/api/login", R"({"username":"ops","password":"ops-pw"})"},
      {"GET", "/api/logout", ""},
      {"GET", "/api/channels", ""},
      {"PUT", "/api/channel/1/status", R"({"status":2})"},
      {"GET", "/api/channel/1/test?model=attacker", ""},
  };
  // Either header is enough for a refusal. An Origin of "null" is foreign, and so is the same host
  // on another port: 8081 instead of 8080.
  const Headers foreign[] = {
      {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "null"}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "http://127.0.0.1:8081"}},
  };
  for (const auto& route : routes) {
    for (const auto& headers : foreign) {
      // Reads the first header, so every set in foreign must hold at least one.
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " " + headers[0].first + ": " +
                   headers[0].second);
      Headers all = headers;
      all.emplace_back("Cookie", cookie);
      // A page can send this type to another site without a CORS preflight, so the server's own
      // check has to refuse the request.
      all.emplace_back("Content-Type", "text/plain");
      auto refused = send(route.method, route.target, route.body, all);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, testenv::ApiFailure("拒绝跨站请求"));
      // A refused login must hand out no session, and a refused logout must not empty the existing
      // one.
      EXPECT_EQ(refused.raw.find("Set-Cookie"), std::string::npos);
    }
  }
  // The refused PUT asked for status 2, so a 1 shows that it never took effect.
  EXPECT_EQ(service_->Db().Scalar("SELECT status FROM channels WHERE id = 1"), "1");

  // The same site, scripts without either header, and same-origin pages pass.
  const Headers own[] = {
      {},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}},
      {{"Sec-Fetch-Site", "none"}},
      {{"Origin", "http://127.0.0.1:8080"}},
  };
  for (const auto& headers : own) {
    Headers all = headers;
    all.emplace_back("Cookie", cookie);
    // The first pass changes the channel from 1 to 2; the others set the value it already has and
    // must get the same answer.
    auto put = send("PUT", "/api/channel/1/status", R"({"status":2})", all);
    EXPECT_EQ(put.body, R"({"message":"渠道已禁用","success":true})") << put.raw;
  }
  // Page navigations from another site still land.
  Headers navigation{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  // Sent without a cookie; the cookie is added only for the two pages after it.
  EXPECT_EQ(send("GET", "/login", "", navigation).status, 200);
  navigation.emplace_back("Cookie", cookie);
  EXPECT_EQ(send("GET", "/dashboard", "", navigation).status, 200);
  EXPECT_EQ(send("GET", "/", "", navigation).status, 302);
}

TEST(LogInjection, AHostileUserNameGivesOneStatementEntryWithEscapes) {
  Service service;
  std::size_t mark = service.Server().Stdout().size();
  const std::string forged = "[WEB] 2026/01/01 - 00:00:00 | 200 | forged";
  // The name as the server sees it after decoding the JSON: line breaks, a terminal escape
  // sequence, a forged log entry, the control character U+0085 in UTF-8 and a long tail. It is
  // used only for its length.
  const std::string name = "x\r\n\x1b[2J\r\n" + forged + "\xC2\x85" + std::string(60'000, 'y');
  // The same name in JSON spelling. The raw string literals keep the backslashes, so the control
  // characters appear only once the server has parsed the body.
  const std::string json = R"({"username":"x\r\n\u001b[2J\r\n)" + forged + R"(\u0085)" +
                           std::string(60'000, 'y') + R"(","password":"pw"})";
  EXPECT_EQ(send("POST", "/api/login", json).body, testenv::ApiFailure("用户名或密码错误"));
  // This ending belongs to the shortened name, so waiting for it makes sure the whole statement
  // has been written.
  ASSERT_TRUE(service.Server().WaitForStdout("bytes)'"));
  std::string out = service.Server().Stdout().substr(mark);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\n" + forged), std::string::npos);
  auto shown = out.find("username = 'x\\x0D\\x0A\\x1B[2J\\x0D\\x0A" + forged + "\\u0085yyy");
  ASSERT_NE(shown, std::string::npos) << out.substr(0, 2000);
  std::string line = out.substr(shown, out.find('\n', shown) - shown);
  EXPECT_LT(line.size(), 400u);
  // The note gives the size of the full name in bytes, not of the part shown: 9 + 42 + 2 + 60000 =
  // 60053.
  EXPECT_NE(line.find("…(" + std::to_string(name.size()) + " bytes)'"), std::string::npos) << line;
}

TEST(SessionCookie, ABareNameIsAnEmptyValueThatFailsAndIsLoggedOnce) {
  Service service;
  // The session cookie has no "=" and stands between two ordinary cookies, so the header as a
  // whole still parses.
  auto r = send("GET", "/api/channels", "", {{"Cookie", "a=1; channel_session; b=2"}});
  EXPECT_EQ(r.status, 302);
  ASSERT_TRUE(service.Server().WaitForStderr("[sessions] ERROR! "));
  std::string err = service.Server().Stderr();
  auto first = err.find("[sessions] ERROR! cookiecodec: the value is not valid\n");
  EXPECT_NE(first, std::string::npos) << err;
  // Searches from just past the first message, so any second session error fails the test,
  // whatever its text.
  EXPECT_EQ(err.find("[sessions] ERROR!", first + 1), std::string::npos) << err;
}

}  // namespace
