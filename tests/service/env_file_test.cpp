/*
 * Parses environment file texts and compares either the ordered list of assignments or the exact
 * error with its line number. Quotes, escapes, continued lines and comments are each pinned by a
 * case.
 */
#include "service/env_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessavi::service::EnvAssignments;
using tessavi::service::ParseEnvFile;

// Repeated names are kept in order, so A=1 and A=2 give two entries. A backslash at the line end
// joins the lines and drops the next line's leading blanks.
TEST(EnvFile, ReadsAssignmentsAsTheServiceManagerDoes) {
  struct Case {
    std::string text;
    EnvAssignments expected;
  } cases[] = {
      {"", {}},
      {"# comment\n; also a comment\n\n   \n", {}},
      {"A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"A=1", {{"A", "1"}}},
      {"  A = spaced value  \r\n", {{"A", "spaced value"}}},
      {"EMPTY=\n", {{"EMPTY", ""}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A=\"  kept  \"\n", {{"A", "  kept  "}}},
      {R"(A="a \"quoted\" \\ \$HOME")", {{"A", R"(a "quoted" \ $HOME)"}}},
      {R"(A="\n stays")", {{"A", R"(\n stays)"}}},
      {"A='single $x \\n'\n", {{"A", "single $x \\n"}}},
      {"A=\"two\nlines\"\n", {{"A", "two\nlines"}}},
      {"A=con\\\n  tinued\n", {{"A", "continued"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"DB_PASSWORD=p#w\n", {{"DB_PASSWORD", "p#w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseEnvFile(c.text);
    // Stops the test before the result is dereferenced, and shows the parser's error.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(EnvFile, RefusesLinesThatAreNotAssignmentsNamingTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"A=1\nnot an assignment\n", "第 2 行不是 NAME=VALUE"},
      {"=value\n", "第 1 行不是 NAME=VALUE"},
      {"1A=x\n", "第 1 行不是 NAME=VALUE"},
      {"A-B=x\n", "第 1 行不是 NAME=VALUE"},
      {"A=\"open\n", "第 1 行的引号没有结束"},
      {"\nA='x' y\n", "第 2 行的引号后还有内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseEnvFile(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
