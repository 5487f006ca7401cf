/*
 * Checks how environment variables become a typed configuration. Settings::FromEnvironment copies
 * variables into text fields and fills in defaults, and Load turns those texts into numbers,
 * durations, lists and enums or returns the first error it meets. ParseRole, ParseStoreDb and
 * SessionKey are also called directly for their own rules. Tests that go through FromEnvironment
 * share the process environment, so they set or unset the variables they depend on before the
 * call. The other tests fill a Settings object by hand and leave the environment alone. Error
 * texts are compared word for word in most places, so rewording a message means changing the
 * tables here.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace tessavi;

namespace {

// Text passes through untouched at this stage: the spaces around 3306 survive, because judging a
// value is left to later parsing. DB_HOST is set but empty and still gets its default, just as the
// unset DB_NAME does.
TEST(Settings, TakeEachVariableExactlyAsSetAndTheDefaultWhenUnsetOrEmpty) {
  setenv("DB_PORT", " 3306 ", 1);
  setenv("DB_USER", "Mixed Case", 1);
  setenv("DB_HOST", "", 1);
  unsetenv("DB_NAME");
  unsetenv("LOGIN_MIN_ROLE");
  auto s = config::Settings::FromEnvironment();
  EXPECT_EQ(s.DB_PORT, " 3306 ");
  EXPECT_EQ(s.DB_USER, "Mixed Case");
  EXPECT_EQ(s.DB_HOST, "127.0.0.1");
  EXPECT_EQ(s.DB_NAME, "quenlo_v2");
  EXPECT_EQ(s.LOGIN_MIN_ROLE, "10");
}

// Here empty and unset differ, unlike DB_HOST above. Unset gives "auth,quota", while an empty
// value is kept, since it is a way to say that no class disables at once. Falling back to the
// default on empty would take that choice away.
TEST(Settings, TakeTheClassesThatDisableAtOnceAsSetEvenWhenEmpty) {
  unsetenv("SWEEP_DISABLE_AT_ONCE");
  EXPECT_EQ(config::Settings::FromEnvironment().SWEEP_DISABLE_AT_ONCE, "auth,quota");
  setenv("SWEEP_DISABLE_AT_ONCE", "", 1);
  EXPECT_EQ(config::Settings::FromEnvironment().SWEEP_DISABLE_AT_ONCE, "");
  // Removes the empty value so that it does not stay in the process environment for tests that run
  // later.
  unsetenv("SWEEP_DISABLE_AT_ONCE");
}

// The whole text has to be the number: surrounding spaces, a plus sign, an exponent or a fraction
// refuse it. The range is that of a signed 64-bit integer, so 9223372036854775807 passes and the
// next number up is refused rather than wrapped or clamped.
TEST(ParseRole, TakesOnlyAWholeSignedDecimalInteger) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> role;
  } cases[] = {
      {"10", 10},
      {"0", 0},
      {"-5", -5},
      {"100", 100},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"+10", std::nullopt},
      {"1e2", std::nullopt},
      {"10.0", std::nullopt},
      {"admin", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    // The added quotes make leading and trailing spaces, and the empty text, visible in a failure
    // message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto role = config::ParseRole(c.text);
    // Has to be an ASSERT: past this line both optionals are known to agree, so testing role alone
    // is enough before dereferencing both.
    ASSERT_EQ(role.has_value(), c.role.has_value());
    if (role) {
      EXPECT_EQ(*role, *c.role);
    } else {
      EXPECT_EQ(role.error().text, std::string("\"") + c.text + "\" 不是整数");
    }
  }
}

TEST(Load, TypesTheDefaultsAndTheSettingsGiven) {
  // A default-constructed Settings already holds the default texts, so this result does not depend
  // on the environment the tests run in.
  auto defaults = config::Load(config::Settings{});
  ASSERT_TRUE(defaults) << defaults.error().text;
  EXPECT_EQ(defaults->loginMinRole, 10);
  EXPECT_EQ(defaults->maxConnections, 10000u);
  EXPECT_EQ(defaults->maxConnectionsPerClient, 256u);
  EXPECT_TRUE(defaults->trustedProxies.empty());
  EXPECT_EQ(defaults->timeLimitPercent, 100);
  EXPECT_EQ(defaults->listen.host, "");
  EXPECT_EQ(defaults->listen.port, 8080);
  EXPECT_EQ(defaults->loginFailureWindow, std::chrono::minutes(15));
  EXPECT_EQ(defaults->sweepInterval.count(), 0);
  EXPECT_EQ(defaults->sweepReenable, config::Reenable::kOff);
  EXPECT_EQ(defaults->sweepReenableAfter, 2u);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(defaults->sweepDisableAtOnce, (std::vector<std::string>{"auth", "quota"}));
  EXPECT_FALSE(defaults->sweepCountRateLimits);
  EXPECT_TRUE(defaults->sweepKeepLast);
  EXPECT_FALSE(defaults->sweepDryRun);
  EXPECT_FALSE(defaults->webhookOperatorChanges);
  EXPECT_EQ(defaults->shutdownTimeout, std::chrono::seconds(35));
  EXPECT_EQ(defaults->sweepProbe, config::SweepProbe::kProbe);
  EXPECT_EQ(defaults->speedMaxTokens, 128u);

  config::Settings s;
  // Where a default is checked above, the value given here differs from it, so a setting that Load
  // ignored would fail its expectation below.
  s.LOGIN_MIN_ROLE = "-5";
  s.TRUSTED_PROXIES = "10.0.0.0/8, ::1";
  s.TEST_TIME_LIMIT_PERCENT = "20";
  // The brackets only separate the IPv6 address from the port: the host comes out as "::1". Port 0
  // is accepted.
  s.LISTEN_ADDR = "[::1]:0";
  s.LOGIN_FAILURES_PER_NAME = "0";
  s.SWEEP_INTERVAL = "1h30m";
  s.SWEEP_REENABLE = "own";
  s.SWEEP_REENABLE_AFTER = "5";
  // Spaces around the list's items are dropped, giving "model" and "rate_limited" in the order
  // written.
  s.SWEEP_DISABLE_AT_ONCE = " model , rate_limited";
  s.SWEEP_COUNT_RATE_LIMITS = "on";
  s.SWEEP_KEEP_LAST = "off";
  s.SWEEP_DRY_RUN = "on";
  s.WEBHOOK_URL = "https://hooks.example/x";
  s.WEBHOOK_OPERATOR_CHANGES = "on";
  s.SWEEP_PROBE = "stream";
  s.SPEED_MAX_TOKENS = "4096";
  auto given = config::Load(s);
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->loginMinRole, -5);
  EXPECT_EQ(given->trustedProxies.size(), 2u);
  EXPECT_EQ(given->timeLimitPercent, 20);
  EXPECT_EQ(given->listen.host, "::1");
  EXPECT_EQ(given->listen.port, 0);
  EXPECT_EQ(given->loginFailuresPerName, 0u);
  EXPECT_EQ(given->sweepInterval, std::chrono::minutes(90));
  EXPECT_EQ(given->sweepReenable, config::Reenable::kOwn);
  EXPECT_EQ(given->sweepReenableAfter, 5u);
  EXPECT_EQ(given->sweepDisableAtOnce, (std::vector<std::string>{"model", "rate_limited"}));
  EXPECT_TRUE(given->sweepCountRateLimits);
  EXPECT_FALSE(given->sweepKeepLast);
  EXPECT_TRUE(given->sweepDryRun);
  EXPECT_EQ(given->webhookUrl, "https://hooks.example/x");
  EXPECT_TRUE(given->webhookOperatorChanges);
  EXPECT_EQ(given->sweepProbe, config::SweepProbe::kStream);
  EXPECT_EQ(given->speedMaxTokens, 4096u);
}

TEST(Load, NamesTheFirstInvalidSettingInStartUpOrder) {
  struct Case {
    // Applied to default settings, so apart from the last case only one value is invalid and the
    // error can come from nowhere else.
    std::function<void(config::Settings&)> set;
    std::string error;
  };
  // Several cases sit just outside a range: 15 and 4097 for 16 to 4096, 101 for 1 to 100, port
  // 65536. In the class list the message quotes the offending item, not the whole text: "auth," is
  // refused for the empty item after its comma, and "none,auth" for "none", which has to stand
  // alone.
  const std::vector<Case> cases = {
      {[](auto& s) { s.LOGIN_MIN_ROLE = "1e2"; }, "LOGIN_MIN_ROLE 设置无效:\"1e2\" 不是整数"},
      {[](auto& s) { s.MAX_CONNECTIONS = "0"; },
       "MAX_CONNECTIONS 设置无效:\"0\" 不是 1 到 1000000 之间的整数"},
      {[](auto& s) { s.TEST_TIME_LIMIT_PERCENT = "101"; },
       "TEST_TIME_LIMIT_PERCENT 设置无效:\"101\" 不是 1 到 100 之间的整数"},
      {[](auto& s) { s.LISTEN_ADDR = "localhost:8080"; },
       "LISTEN_ADDR 设置无效:\"localhost:8080\" 不是 主机:端口（例如 :8080、127.0.0.1:8080）"},
      {[](auto& s) { s.LISTEN_ADDR = ":65536"; },
       "LISTEN_ADDR 设置无效:\":65536\" 不是 主机:端口（例如 :8080、127.0.0.1:8080）"},
      {[](auto& s) { s.LOGIN_FAILURE_WINDOW = "15"; },
       "LOGIN_FAILURE_WINDOW 设置无效:\"15\" 不是时长（例如 90s、15m、1h30m）"},
      {[](auto& s) { s.SWEEP_REENABLE = "some"; },
       "SWEEP_REENABLE 设置无效:\"some\" 不是 off、own 或 all"},
      {[](auto& s) { s.SWEEP_REENABLE_AFTER = "0"; },
       "SWEEP_REENABLE_AFTER 设置无效:\"0\" 不是 1 到 1000 之间的整数"},
      {[](auto& s) { s.SWEEP_DISABLE_AT_ONCE = "auth,other"; },
       "SWEEP_DISABLE_AT_ONCE 设置无效:\"other\" 不是可立即禁用的失败类别（auth、quota、"
       "rate_limited、model、timeout、network、upstream、bad_answer、config），或单独的 none"},
      {[](auto& s) { s.SWEEP_DISABLE_AT_ONCE = "auth,"; },
       "SWEEP_DISABLE_AT_ONCE 设置无效:\"\" 不是可立即禁用的失败类别（auth、quota、"
       "rate_limited、model、timeout、network、upstream、bad_answer、config），或单独的 none"},
      {[](auto& s) { s.SWEEP_DISABLE_AT_ONCE = "none,auth"; },
       "SWEEP_DISABLE_AT_ONCE 设置无效:\"none\" 不是可立即禁用的失败类别（auth、quota、"
       "rate_limited、model、timeout、network、upstream、bad_answer、config），或单独的 none"},
      {[](auto& s) { s.SWEEP_COUNT_RATE_LIMITS = "yes"; },
       "SWEEP_COUNT_RATE_LIMITS 设置无效:\"yes\" 不是 on 或 off"},
      {[](auto& s) { s.SWEEP_KEEP_LAST = "ON"; }, "SWEEP_KEEP_LAST 设置无效:\"ON\" 不是 on 或 off"},
      {[](auto& s) { s.SWEEP_DRY_RUN = "1"; }, "SWEEP_DRY_RUN 设置无效:\"1\" 不是 on 或 off"},
      {[](auto& s) { s.WEBHOOK_URL = "ftp://x"; },
       "WEBHOOK_URL 设置无效:只接受 http:// 或 https:// 地址"},
      {[](auto& s) { s.WEBHOOK_OPERATOR_CHANGES = "yes"; },
       "WEBHOOK_OPERATOR_CHANGES 设置无效:\"yes\" 不是 on 或 off"},
      {[](auto& s) { s.WEBHOOK_OPERATOR_CHANGES = "ON"; },
       "WEBHOOK_OPERATOR_CHANGES 设置无效:\"ON\" 不是 on 或 off"},
      {[](auto& s) { s.SWEEP_PROBE = "Stream"; },
       "SWEEP_PROBE 设置无效:\"Stream\" 不是 probe 或 stream"},
      {[](auto& s) { s.SPEED_MAX_TOKENS = "15"; },
       "SPEED_MAX_TOKENS 设置无效:\"15\" 不是 16 到 4096 之间的整数"},
      {[](auto& s) { s.SPEED_MAX_TOKENS = "4097"; },
       "SPEED_MAX_TOKENS 设置无效:\"4097\" 不是 16 到 4096 之间的整数"},
      {[](auto& s) { s.SHUTDOWN_TIMEOUT = "0s"; },
       "SHUTDOWN_TIMEOUT 设置无效:\"0s\" 不是时长（例如 90s、15m、1h30m）"},
      // Two invalid settings: the one start-up reports first.
      {[](auto& s) {
         // Assigned first but not reported: the order of the checks inside Load decides, not the
         // order of assignment.
         s.SHUTDOWN_TIMEOUT = "x";
         s.LISTEN_ADDR = "8080";
       },
       "LISTEN_ADDR 设置无效:\"8080\" 不是 主机:端口（例如 :8080、127.0.0.1:8080）"},
  };
  for (const Case& c : cases) {
    config::Settings s;
    c.set(s);
    auto loaded = config::Load(s);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error().text, c.error);
    // Callers can tell a refused setting by its code without reading the text.
    EXPECT_EQ(loaded.error().code, Errc::kRefused) << c.error;
  }
}

// A text that is blank as a whole means an empty list, although an empty item beside others, as in
// "auth,", is an error.
TEST(Load, NoClassDisablesAtOnceWithNoneOrNothing) {
  for (const char* text : {"none", " none ", "", "  "}) {
    config::Settings s;
    s.SWEEP_DISABLE_AT_ONCE = text;
    auto loaded = config::Load(s);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_TRUE(loaded->sweepDisableAtOnce.empty()) << '"' << text << '"';
  }
}

// A configured secret is used as it is, whatever its length. Without one, two calls give different
// 32-byte keys, so a caller that needs a stable key has to keep the first result.
TEST(SessionKey, IsTheSecretWhenSetAndFreshRandomBytesOtherwise) {
  config::Settings s;
  s.SESSION_SECRET = "a secret";
  EXPECT_EQ(config::SessionKey(s).value(), "a secret");
  s.SESSION_SECRET.clear();
  auto a = config::SessionKey(s).value();
  auto b = config::SessionKey(s).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Each connection setting falls back on its own: the empty STORE_HOST and the unset STORE_PORT and
// STORE_PASSWORD take the DB_ values, while STORE_USER keeps "monitor". The result pairs that user
// with the relay's password.
TEST(Settings, TheStoreIsReachedLikeTheRelaysDatabaseUnlessToldOtherwise) {
  setenv("DB_HOST", "10.0.0.5", 1);
  setenv("DB_PORT", "3306", 1);
  setenv("DB_USER", "relay-user", 1);
  setenv("DB_PASSWORD", "relay-pw", 1);
  unsetenv("STORE_DB");
  setenv("STORE_HOST", "", 1);
  unsetenv("STORE_PORT");
  setenv("STORE_USER", "monitor", 1);
  unsetenv("STORE_PASSWORD");
  auto s = config::Settings::FromEnvironment();
  // The database name has no such fallback. It stays empty, and Load accepts that.
  EXPECT_EQ(s.STORE_DB, "");
  EXPECT_EQ(s.STORE_HOST, "10.0.0.5");
  EXPECT_EQ(s.STORE_PORT, "3306");
  EXPECT_EQ(s.STORE_USER, "monitor");
  EXPECT_EQ(s.STORE_PASSWORD, "relay-pw");
  auto checked = config::Load(s);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->storeDb, "");
  EXPECT_EQ(checked->storeBacklog, 100000u);
  // Clears the variables this test set; the other STORE_ variables it touched were already unset.
  for (const char* name :
       {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "STORE_HOST", "STORE_USER"}) {
    unsetenv(name);
  }
}

TEST(ParseStoreDb, TakesOnlyAPlainIdentifierThatIsNotTheRelaysDatabase) {
  struct Case {
    const char* text;
    // Matters only when the name equals the relay's database: "quenlo_v2" passes with false and is
    // refused with true.
    bool sameServer;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", true, nullptr},
      {"tessavi_store", true, nullptr},
      {"Store2", false, nullptr},
      {"quenlo_v2", false, nullptr},  // the same name on another server
      {"quenlo_v2", true, "\"quenlo_v2\" 是中转站的数据库（DB_NAME）：存储库必须是另一个数据库"},
      {"store`; DROP TABLE channels", true,
       "\"store`; DROP TABLE channels\" 不是数据库名（只能用 ASCII 字母、数字和下划线）"},
      {"my-store", true, "\"my-store\" 不是数据库名（只能用 ASCII 字母、数字和下划线）"},
      {"store ", true, "\"store \" 不是数据库名（只能用 ASCII 字母、数字和下划线）"},
      {"123", true, "\"123\" 不是数据库名（1 到 64 个字符，不能全是数字）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = config::ParseStoreDb(c.text, "quenlo_v2", c.sameServer);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error().text;
      EXPECT_EQ(*parsed, c.text);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text, c.error);
    }
  }
  // The length limit is inclusive: 64 characters pass and 65 do not.
  std::string longest(64, 's');
  EXPECT_TRUE(config::ParseStoreDb(longest, "quenlo_v2", true));
  EXPECT_FALSE(config::ParseStoreDb(longest + "s", "quenlo_v2", true));

  config::Settings s;
  s.STORE_DB = "bad-name";
  auto checked = config::Load(s);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text.starts_with("STORE_DB 设置无效:")) << checked.error().text;
  // Made valid first, because Load stops at the first invalid setting and would otherwise report
  // STORE_DB again.
  s.STORE_DB = "ok";
  s.TEST_STORE_BACKLOG = "0";
  checked = config::Load(s);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text.starts_with("TEST_STORE_BACKLOG 设置无效:"))
      << checked.error().text;
}

}  // namespace

namespace {

// Days combine with the smaller units: "1d12h" is 24 + 12 = 36 hours, or 129600 seconds. The
// minimum is inclusive, so "1h" passes. "59m" is a well-formed duration and gets the error about
// length, while "7days" and "d" get the one about form.
TEST(StoreRetention, TakesDurationsWithDaysOfAtLeastAnHour) {
  struct Case {
    const char* retention;
    std::int64_t seconds;  // 0: refused with `error`
    const char* error;
  } cases[] = {
      {"7d", 7 * 86400, nullptr},
      {"168h", 7 * 86400, nullptr},
      {"1d12h", 36 * 3600, nullptr},
      {"1h", 3600, nullptr},
      {"59m", 0, "STORE_RETENTION 设置无效:\"59m\" 短于 1 小时"},
      {"7days", 0, "STORE_RETENTION 设置无效:\"7days\" 不是时长（例如 90s、15m、1h30m）"},
      {"d", 0, "STORE_RETENTION 设置无效:\"d\" 不是时长（例如 90s、15m、1h30m）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retention);
    config::Settings s;
    s.STORE_RETENTION = c.retention;
    auto checked = config::Load(s);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error().text;
      EXPECT_EQ(checked->storeRetention.count(), c.seconds);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
  auto defaults = config::Load(config::Settings{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->storeRetention.count(), 7 * 86400);
  EXPECT_EQ(defaults->storePurgeEvery.count(), 3600);
}

}  // namespace
