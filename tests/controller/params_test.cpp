/*
 * Checks ParseId with a table of texts, each paired with the expected number or with nullopt for a
 * refusal.
 */
#include "controller/params.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tessavi;

namespace {

// A leading plus and leading zeros are accepted, so "7", "+7" and "007" name the same id. Both
// 64-bit limits are tried together with the first number beyond them.
TEST(ParseId, TakesASignedDecimalThatFitsSixtyFourBits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-5", -5},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"abc", std::nullopt},
      {"5abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1f", std::nullopt},
      {"1_000", std::nullopt},
      {"٣", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    // Comparing the optionals covers presence and value at once, and an EXPECT lets the remaining
    // rows run.
    EXPECT_EQ(controller::ParseId(c.text), c.id) << "\"" << c.text << "\"";
  }
}

}  // namespace
