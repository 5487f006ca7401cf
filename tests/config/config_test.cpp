#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace tessavi;

namespace {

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
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto role = config::ParseRole(c.text);
    ASSERT_EQ(role.has_value(), c.role.has_value());
    if (role) {
      EXPECT_EQ(*role, *c.role);
    } else {
      EXPECT_EQ(role.error().text, std::string("\"") + c.text + "\" 不是整数");
    }
  }
}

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

}  // namespace
