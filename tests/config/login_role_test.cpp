/*
 * Checks ParseRole with a table of texts: whole signed decimals up to the 64-bit maximum are
 * accepted, and blanks, a leading plus, fractions, exponents and overflow are refused.
 */
#include "config/login_role.h"

#include <gtest/gtest.h>

namespace {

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
    // Ends the test on a mismatch, since the code below reads the value or the error accordingly.
    ASSERT_EQ(role.has_value(), c.role.has_value());
    if (role) {
      EXPECT_EQ(*role, *c.role);
    } else {
      EXPECT_EQ(role.error().text, std::string("\"") + c.text + "\" 不是整数");
    }
  }
}

}  // namespace
