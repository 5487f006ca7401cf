/*
 * Pins the exact bytes of the SQL log: statements with their values filled in, the coloured entry
 * texts, and the record that reaches a file descriptor. The first tests call the pure formatting
 * functions and compare whole strings, so a changed space or colour code fails them. The last one
 * sends a text through StatementLog into a temporary file and reads it back, checking the parts
 * around the changing time separately.
 */
#include "sql/statement_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_env.h"
#include "test_text.h"

using namespace tessavi;

namespace {

// A std::string rather than a literal, so that the expected texts below can be joined with +.
const std::string kEsc = "\x1b";

TEST(StatementLog, ShowsValuesInsideTheStatement) {
  struct Case {
    std::string statement;
    std::vector<sql::Value> args;
    std::string shown;
  };
  // Values fill the marks from left to right; a ? inside a value is not filled again, and a mark
  // without a value stays. A quote gains a backslash, but a backslash passes unchanged. In the
  // long case 255 letters and two 3-byte characters make 261 bytes; byte 256 would fall inside the
  // first character, so the cut moves back to 255. Exactly 256 bytes stay whole.
  const Case cases[] = {
      {"SELECT * FROM `channels` ORDER BY id DESC",
       {},
       "SELECT * FROM `channels` ORDER BY id DESC"},
      {"SELECT * FROM `channels` WHERE `channels`.`id` = ? ORDER BY `channels`.`id` LIMIT 1",
       {std::int64_t{42}},
       "SELECT * FROM `channels` WHERE `channels`.`id` = 42 ORDER BY `channels`.`id` LIMIT 1"},
      {"UPDATE `channels` SET `response_time`=?,`test_time`=? WHERE `id` = ?",
       {std::int64_t{1234}, std::int64_t{1700000000}, std::int64_t{-7}},
       "UPDATE `channels` SET `response_time`=1234,`test_time`=1700000000 WHERE `id` = -7"},
      {"SELECT * FROM `users` WHERE username = ?",
       {std::string("O'Brien")},
       "SELECT * FROM `users` WHERE username = 'O\\'Brien'"},
      {"x = ?", {std::string("''")}, "x = '\\'\\''"},
      {"x = ?", {std::string("a\\b")}, "x = 'a\\b'"},
      {"x = ?", {std::string("")}, "x = ''"},
      {"x = ?", {std::string("what? ?")}, "x = 'what? ?'"},
      {"x = ? AND y = ?", {std::string("管理员")}, "x = '管理员' AND y = ?"},
      // Values cannot forge or repaint a line: control bytes, DEL and the C1 code points are
      // written as escapes, and a long value is cut at a character's start with its length.
      {"x = ?", {std::string("a\r\n\x1b[2J[WEB] b\x7f")}, "x = 'a\\x0D\\x0A\\x1B[2J[WEB] b\\x7F'"},
      {"x = ?", {std::string("\xC2\x85\xC2\x9F\xC2\xA0")}, "x = '\\u0085\\u009F\xC2\xA0'"},
      {"x = ?",
       {std::string(255, 'a') + "中文"},
       "x = '" + std::string(255, 'a') + "…(261 bytes)'"},
      {"x = ?", {std::string(256, 'b')}, "x = '" + std::string(256, 'b') + "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::ShowStatement(c.statement, c.args), c.shown) << c.statement;
  }
}

TEST(StatementLog, PositionKeepsThePathBelowTheSourceFolder) {
  // A file outside src/ (like this test) keeps its path as compiled.
  auto here = std::source_location::current();
  // The line comes from `here` itself, since current() records the place of its own call, not of
  // this comparison.
  EXPECT_EQ(sql::Position(here), std::string(here.file_name()) + ":" + std::to_string(here.line()));
}

TEST(StatementLog, FormatsTheThreeEntryForms) {
  // Must outlive `cases`, because the failed entry holds only its address.
  Error failure(Errc::kNotFound, "record not found");
  struct Case {
    const char* name;
    sql::Entry entry;
    std::string text;
  };
  // Times are shown with three decimals, so 1.5321 becomes 1.532. The slow form is expected at
  // 300.25 but not at 200.0, and an error takes precedence over slowness: the 250 ms failure has
  // no SLOW SQL mark.
  const Case cases[] = {
      {"ordinary",
       {"model/channel.cpp:31", 1.5321, 12, "SELECT * FROM `channels` ORDER BY id DESC", nullptr},
       kEsc + "[32mmodel/channel.cpp:31\n" + kEsc + "[0m" + kEsc + "[33m[1.532ms] " + kEsc +
           "[34;1m[rows:12]" + kEsc + "[0m SELECT * FROM `channels` ORDER BY id DESC"},
      {"exactly at the threshold is not slow",
       {"a.cpp:1", 200.0, 0, "SELECT 1", nullptr},
       kEsc + "[32ma.cpp:1\n" + kEsc + "[0m" + kEsc + "[33m[200.000ms] " + kEsc + "[34;1m[rows:0]" +
           kEsc + "[0m SELECT 1"},
      {"slow",
       {"model/user.cpp:9", 300.25, 1, "SELECT SLEEP(0.3)", nullptr},
       kEsc + "[32mmodel/user.cpp:9 " + kEsc + "[33mSLOW SQL >= 200ms\n" + kEsc + "[0m" + kEsc +
           "[31;1m[300.250ms] " + kEsc + "[33m[rows:1]" + kEsc + "[35m SELECT SLEEP(0.3)" + kEsc +
           "[0m"},
      {"failed, even when slow",
       {"model/channel.cpp:40", 250.0, 0, "SELECT * FROM `channels` WHERE id = 0", &failure},
       kEsc + "[31;1mmodel/channel.cpp:40 " + kEsc + "[35;1mrecord not found\n" + kEsc + "[0m" +
           kEsc + "[33m[250.000ms] " + kEsc + "[34;1m[rows:0]" + kEsc +
           "[0m SELECT * FROM `channels` WHERE id = 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::FormatEntry(c.entry), c.text) << c.name;
  }
}

// No statement ran here, so the text carries an error mark where the other forms have time and row
// count.
TEST(StatementLog, FormatsTheOpenFailure) {
  EXPECT_EQ(sql::FormatOpenFailure("model/database.cpp:28",
                                   "Can't connect to server on '127.0.0.1' (115)"),
            kEsc + "[35mmodel/database.cpp:28\n" + kEsc + "[0m" + kEsc + "[31m[error] " + kEsc +
                "[0mfailed to initialize database, got error Can't connect to server on "
                "'127.0.0.1' (115)");
}

TEST(StatementLog, WritesOneRecordWithCarriageReturnAndLocalTime) {
  std::string path = testenv::MakeTempDir("tessavi-log") + "/out";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  sql::StatementLog(fileno(f)).Write("entry\nsecond line");
  std::fclose(f);
  std::string written = testenv::ReadFile(path);
  // The sum is 2 for the leading line break, 19 for the date and time, 1 for the space and 18 for
  // the 17-byte text with its added newline. ASSERT stops here on a short file, where substr(21)
  // could throw.
  ASSERT_EQ(written.size(), 2 + 19 + 1 + 18) << written;
  EXPECT_EQ(written.substr(0, 2), "\r\n");
  EXPECT_TRUE(testenv::IsLogDateTime(written.substr(2, 19))) << written;
  EXPECT_EQ(written.substr(21), " entry\nsecond line\n");
}

}  // namespace
