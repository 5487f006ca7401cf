#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(GetEnv, UsesTheValueExactlyAsSet) {
  setenv("TESSAVI_TEST_VAR", " 3306 ", 1);
  EXPECT_EQ(config::getEnv("TESSAVI_TEST_VAR", "fallback"), " 3306 ");
  setenv("TESSAVI_TEST_VAR", "Mixed Case", 1);
  EXPECT_EQ(config::getEnv("TESSAVI_TEST_VAR", "fallback"), "Mixed Case");
}

TEST(GetEnv, EmptyCountsAsUnset) {
  setenv("TESSAVI_TEST_VAR", "", 1);
  EXPECT_EQ(config::getEnv("TESSAVI_TEST_VAR", "3366"), "3366");
  unsetenv("TESSAVI_TEST_VAR");
  EXPECT_EQ(config::getEnv("TESSAVI_TEST_VAR", "3366"), "3366");
}

}  // namespace
