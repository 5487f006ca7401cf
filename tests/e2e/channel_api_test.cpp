// The channel list and status calls of the real binary against a private MariaDB: the answers,
// what reaches the table, and the statement log on standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_suite.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::HttpResponse;

// Text that the statement log must show for a listing. Its descending order is also why
// kChannelsJson runs 10, 7, 3 although the rows go in as 3, 10, 7.
const std::string kList = "SELECT * FROM `channels` ORDER BY id DESC";

// The id is pasted in as it stands, so pass it as plain decimal digits, the way the log writes it:
// "7", not "+7" or "007".
std::string selectById(std::string_view id) {
  return "SELECT * FROM `channels` WHERE `channels`.`id` = " + std::string(id) +
         " ORDER BY `channels`.`id` LIMIT 1";
}

// Where the statement log places the channel functions' statements: "model/channel.cpp:" and
// the line, which entriesSince() replaces by "L" once it has checked that it is a number.
const std::string kChannelPosition = "model/channel.cpp:L";

// `entry` with the line of its "model/channel.cpp:<line>" position replaced by "L".
std::string hideLine(std::string entry) {
  // For example "model/channel.cpp:57" becomes "model/channel.cpp:L", so edits that move the
  // statements within that source file do not break the expected entries.
  constexpr std::string_view kFile = "model/channel.cpp:";
  std::size_t at = entry.find(kFile);
  // An entry logged from elsewhere has no such position and comes back unchanged.
  if (at == std::string::npos) {
    return entry;
  }
  std::size_t digits = at + kFile.size();
  std::size_t end = digits;
  while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9') {
    ++end;
  }
  // With no digit after the colon, `end` equals `digits`. That records a failure but does not stop
  // the test, and the "L" is then inserted without replacing anything.
  EXPECT_GT(end, digits) << entry;
  return entry.replace(digits, end - digits, "L");
}

// Statement-log entries with the elapsed time shown as [Xms]. A statement that happens to take
// longer than the slow threshold is written in the slow form, which is accepted as well.
std::string ordinaryEntry(const std::string& position, int rows, const std::string& statement) {
  // The escape sequences are terminal colours and are compared byte for byte. The position stands
  // alone on the first line; time, row count and statement share the second, which is the two-line
  // shape that statementEntries() relies on.
  return "\x1b[32m" + position + "\n\x1b[0m\x1b[33m[Xms] \x1b[34;1m[rows:" + std::to_string(rows) +
         "]\x1b[0m " + statement;
}
std::string slowEntry(const std::string& position, int rows, const std::string& statement) {
  // Besides the threshold note on the first line, the slow form uses other colours and puts the
  // colour reset after the statement instead of before it, so the two forms cannot be matched by
  // one string.
  return "\x1b[32m" + position +
         " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[Xms] \x1b[33m[rows:" +
         std::to_string(rows) + "]\x1b[35m " + statement + "\x1b[0m";
}
// Here the error text stands on the first line after the position. Tests compare with this form
// directly, so no slow variant is accepted for a failed statement.
std::string errorEntry(const std::string& position, const std::string& error, int rows,
                       const std::string& statement) {
  return "\x1b[31;1m" + position + " \x1b[35;1m" + error + "\n\x1b[0m\x1b[33m[Xms] " +
         "\x1b[34;1m[rows:" + std::to_string(rows) + "]\x1b[0m " + statement;
}

void expectOrdinary(const std::string& entry, const std::string& position, int rows,
                    const std::string& statement) {
  // The slow form is tried silently first, so an entry that matches neither is reported as a
  // difference from the ordinary form, the one normally expected.
  if (entry != slowEntry(position, rows, statement)) {
    EXPECT_EQ(entry, ordinaryEntry(position, rows, statement));
  }
}

// "[1.532ms] " becomes "[Xms] ".
std::string hideElapsed(std::string entry) {
  // Searching backwards from "ms] " finds the bracket that opens the elapsed time and not the
  // earlier ones inside colour codes such as "\x1b[33m". In "[1.532ms] " only "1.532" is replaced;
  // the unit and brackets stay. Text without a time is returned as it is.
  std::size_t end = entry.find("ms] ");
  std::size_t start = end == std::string::npos ? end : entry.rfind('[', end);
  if (start == std::string::npos) {
    return entry;
  }
  return entry.replace(start + 1, end - start - 1, "X");
}

// The statement-log records in `out` (each CR LF, date and time, a blank, then an entry of two
// lines), without their CR LF and date; request-log lines in between are skipped.
std::vector<std::string> statementEntries(std::string_view out) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while ((pos = out.find("\r\n", pos)) != std::string_view::npos) {
    // Two characters for the CR LF, then 10 for the date, a blank, 8 for the time and another
    // blank: 20 in all.
    std::size_t start = pos + 2 + 20;  // "YYYY/MM/DD HH:MM:SS "
    std::size_t firstBreak = out.find('\n', start);
    // If the first line break is missing, npos is carried over; adding 1 to it would wrap to 0 and
    // search from the start of the output.
    std::size_t secondBreak =
        firstBreak == std::string_view::npos ? firstBreak : out.find('\n', firstBreak + 1);
    // The output may be read while a record is still being written. An entry without both of its
    // line breaks is left out, and entriesSince() finds it on a later try.
    if (secondBreak == std::string_view::npos) {
      break;
    }
    entries.push_back(hideElapsed(std::string(out.substr(start, secondBreak - start))));
    // The search resumes at the line feed that closes this entry, so the CR LF that opens the next
    // record is still ahead.
    pos = secondBreak;
  }
  return entries;
}

// Three channels as the relay might hold them, inserted out of id order: NULL and empty base
// URLs and test models, NULL texts and times, a name that needs escapes, and keys that must never
// show.
constexpr std::string_view kChannels =
    "DELETE FROM channels;"
    "INSERT INTO channels (id, type, `key`, name, status, base_url, test_model, models,"
    " response_time, test_time, created_time, `group`, priority) VALUES"
    " (3, 1, 'sk-three', 'auto <off> & \"quoted\"', 3, NULL, '', 'gpt-4o, gpt-4o-mini', 0, 0,"
    "  1690000000, 'vip', 5),"
    " (10, 14, '', NULL, 2, '', NULL, NULL, NULL, NULL, NULL, 'default', 0),"
    " (7, 1, 'sk-seven', '渠道七', 1, 'https://up.example/v1', 'gpt-4o-mini', 'gpt-4o-mini', 812,"
    "  1700000500, 1700000000, 'default', 0);";

constexpr std::string_view kChannelsJson =
    R"({"data":[)"
    R"({"id":10,"name":"","status":2,"type":14,"base_url":"","test_model":null,"models":"",)"
    R"("response_time":0,"test_time":0,"created_time":0},)"
    R"({"id":7,"name":"渠道七","status":1,"type":1,"base_url":"https://up.example/v1",)"
    R"("test_model":"gpt-4o-mini","models":"gpt-4o-mini","response_time":812,)"
    R"("test_time":1700000500,"created_time":1700000000},)"
    R"({"id":3,"name":"auto \u003coff\u003e \u0026 \"quoted\"","status":3,"type":1,)"
    R"("base_url":null,"test_model":"","models":"gpt-4o, gpt-4o-mini","response_time":0,)"
    R"("test_time":0,"created_time":1690000000}],"success":true})";

// The message is inserted without JSON escaping, so it must not contain double quotes, backslashes
// or control characters. The order of the two fields matters, because bodies are compared as whole
// strings.
std::string envelope(std::string_view message, bool success) {
  return R"({"message":")" + std::string(message) + R"(","success":)" +
         (success ? "true" : "false") + "}";
}

// The tests share one running service and one signed-in session, while the channel rows are put
// back before each test. A test may therefore change or delete rows freely, but must itself undo
// anything else it alters, such as grants or table names.
class ChannelApi : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() { StartService(Session::kSignedIn); }
  void SetUp() override { db_->Exec(kChannels); }

  static HttpResponse list() { return testenv::Get("/api/channels", {{"Cookie", cookie_}}); }
  // The id goes into the path unchecked, which lets the tests send malformed ones such as "abc" or
  // "7.0".
  static HttpResponse putStatus(std::string_view id, std::string body,
                                std::string contentType = "application/json") {
    return testenv::Request("PUT", "/api/channel/" + std::string(id) + "/status", std::move(body),
                            {{"Cookie", cookie_}, {"Content-Type", std::move(contentType)}});
  }
  static std::optional<std::string> statusOf(int id) {
    return db_->Scalar("SELECT status FROM channels WHERE id = " + std::to_string(id));
  }
  // The statement-log entries written since `mark` (a size of standard output), once `count`
  // of them are there.
  // Statement-log entries of the channel records since `mark` (the access gate's look-ups of the
  // signed-in user are left out).
  static std::vector<std::string> entriesSince(std::size_t mark, std::size_t count) {
    // Polls up to 250 times, 20 ms apart, so about 5 seconds of waiting, because the log may reach
    // standard output after the answer reaches the client. On running out of time it returns what
    // it has, so callers must check the size before indexing.
    std::vector<std::string> entries;
    for (int i = 0; i < 250; ++i) {
      // Each try parses everything after `mark` again, so the entries of the previous try have to
      // go or they would be counted twice.
      entries.clear();
      for (auto& e : statementEntries(std::string_view(server_->Stdout()).substr(mark))) {
        if (e.find("model/channel.cpp:") != std::string::npos) {
          entries.push_back(hideLine(std::move(e)));
        }
      }
      // More than `count` entries may come back if they were already written; the callers' exact
      // size checks then catch an unexpected extra statement.
      if (entries.size() >= count) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return entries;
  }
};

TEST_F(ChannelApi, ListsEveryChannelHighestIdFirstInTheRecordForm) {
  auto r = list();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kChannelsJson);
  // These two checks do not depend on kChannelsJson: if a key slipped into both the answer and the
  // expected text, they would still fail.
  EXPECT_EQ(r.body.find("sk-"), std::string::npos);
  EXPECT_EQ(r.body.find("key"), std::string::npos);
}

TEST_F(ChannelApi, ListsAnEmptyTableAsAnEmptyArray) {
  db_->Exec("DELETE FROM channels");
  auto r = list();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[],"success":true})");
}

// The cases run in order on the same rows, with no reset in between, so each statusOf7After builds
// on the cases before it. They pin the order of the checks: id syntax, then body, then the status
// value, then whether the channel exists. So "abc" with a broken body reports the id, and 99 with
// status 3 reports the status. Status 0 counts as a missing parameter, while -1 gets as far as the
// value check. Accepted are "+7" and "007" as 7, field names in any case, another content type,
// and text after the object.
TEST_F(ChannelApi, AnswersEveryStatusChangeInTheOrderOfItsChecks) {
  struct Case {
    const char* id;
    std::string body;
    const char* contentType;
    const char* message;
    bool success;
    const char* statusOf7After;  // what channel 7's row holds afterwards
  } cases[] = {
      {"abc", R"({"status":2})", "application/json", "无效的渠道ID", false, "1"},
      {"99999999999999999999", R"({"status":2})", "application/json", "无效的渠道ID", false, "1"},
      {"7.0", R"({"status":2})", "application/json", "无效的渠道ID", false, "1"},
      {"abc", "not json", "application/json", "无效的渠道ID", false, "1"},
      {"-5", R"({"status":2})", "application/json", "渠道不存在", false, "1"},
      {"0", R"({"status":2})", "application/json", "渠道不存在", false, "1"},
      {"7", "{}", "application/json", "无效的参数", false, "1"},
      {"7", "", "application/json", "无效的参数", false, "1"},
      {"7", "[2]", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":null})", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":0})", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":"2"})", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":2.0})", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":9223372036854775808})", "application/json", "无效的参数", false, "1"},
      {"7", R"({"status":2)", "application/json", "无效的参数", false, "1"},
      {"99", "{\"status\":3}", "application/json", "状态值必须是 1(启用) 或 2(禁用)", false, "1"},
      {"7", R"({"status":-1})", "application/json", "状态值必须是 1(启用) 或 2(禁用)", false, "1"},
      {"99", R"({"status":2})", "application/json", "渠道不存在", false, "1"},
      {"7", R"({"status":2})", "application/json", "渠道已禁用", true, "2"},
      {"7", R"({"status":2})", "application/json", "渠道已禁用", true, "2"},
      {"+7", R"({"Status":1,"other":"x"})", "application/json", "渠道已启用", true, "1"},
      {"007", R"({"STATUS":2})", "text/plain", "渠道已禁用", true, "2"},
      {"7", R"({"status":1} and then garbage)", "application/json", "渠道已启用", true, "1"},
  };
  for (const auto& c : cases) {
    // Names the id and body in each failure, since all cases share the same checks.
    SCOPED_TRACE(std::string(c.id) + " " + c.body);
    auto r = putStatus(c.id, c.body, c.contentType);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, envelope(c.message, c.success));
    EXPECT_EQ(statusOf(7), c.statusOf7After);
  }
  // The other two channels still hold their initial statuses, so no case touched a wrong row.
  EXPECT_EQ(statusOf(3), "3");
  EXPECT_EQ(statusOf(10), "2");
}

TEST_F(ChannelApi, SetsAChannelDisabledByTheRelayToEitherStatus) {
  EXPECT_EQ(putStatus("3", R"({"status":1})").body, envelope("渠道已启用", true));
  EXPECT_EQ(statusOf(3), "1");
  EXPECT_EQ(putStatus("3", R"({"status":2})").body, envelope("渠道已禁用", true));
  EXPECT_EQ(statusOf(3), "2");
  // Only the status changes.
  EXPECT_EQ(db_->Scalar("SELECT CONCAT_WS('|', name, base_url IS NULL, test_model, response_time,"
                        " `group`, priority) FROM channels WHERE id = 3"),
            "auto <off> & \"quoted\"|1||0|vip|5");
}

TEST_F(ChannelApi, ReportsAFailedUpdateAndLeavesTheRowAsItWas) {
  // The service's account keeps its right to read, so the look-up of channel 7 succeeds and only
  // the UPDATE fails.
  db_->Exec("REVOKE UPDATE ON `quenlo_v2`.`channels` FROM 'tessavi'@'127.0.0.1'");
  auto r = putStatus("7", R"({"status":2})");
  // Granted again before the checks, because later tests use the same account and table.
  db_->Exec("GRANT UPDATE ON `quenlo_v2`.`channels` TO 'tessavi'@'127.0.0.1'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, envelope("更新状态失败: Error 1142 (42000): UPDATE command denied to user "
                             "'tessavi'@'127.0.0.1' for table `quenlo_v2`.`channels`",
                             false));
  EXPECT_EQ(statusOf(7), "1");
}

TEST_F(ChannelApi, ReportsAFailedReadAndHidesAFailedLookup) {
  // Both calls now hit a missing table, yet only the listing passes the database error on; the
  // status change answers just as it does for an unknown id.
  db_->Exec("RENAME TABLE channels TO channels_away");
  auto listed = list();
  auto changed = putStatus("7", R"({"status":2})");
  // The table must be back before statusOf() reads it, and before the next SetUp() fills it.
  db_->Exec("RENAME TABLE channels_away TO channels");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(
      listed.body,
      envelope("获取渠道列表失败: Error 1146 (42S02): Table 'quenlo_v2.channels' doesn't exist",
               false));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, envelope("渠道不存在", false));
  EXPECT_EQ(statusOf(7), "1");
}

TEST_F(ChannelApi, LogsEachStatementWithItsValuesAndTheModelPosition) {
  // Taken before the request, so that entries left by earlier requests are not counted.
  std::size_t mark = server_->Stdout().size();
  list();
  auto entries = entriesSince(mark, 1);
  ASSERT_EQ(entries.size(), 1u);
  expectOrdinary(entries[0], kChannelPosition, 3, kList);

  mark = server_->Stdout().size();
  putStatus("99", R"({"status":2})");
  entries = entriesSince(mark, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], errorEntry(kChannelPosition, "record not found", 0, selectById("99")));

  mark = server_->Stdout().size();
  putStatus("7", R"({"status":2})");
  // A successful change logs two statements: the look-up that finds the channel, then the update.
  entries = entriesSince(mark, 2);
  ASSERT_EQ(entries.size(), 2u);
  expectOrdinary(entries[0], kChannelPosition, 1, selectById("7"));
  expectOrdinary(entries[1], kChannelPosition, 1,
                 "UPDATE `channels` SET `status`=2 WHERE `id` = 7");

  // The same value again changes no row and is still a success.
  mark = server_->Stdout().size();
  putStatus("7", R"({"status":2})");
  entries = entriesSince(mark, 2);
  ASSERT_EQ(entries.size(), 2u);
  expectOrdinary(entries[1], kChannelPosition, 0,
                 "UPDATE `channels` SET `status`=2 WHERE `id` = 7");
}

// A table lock held by a separate root session makes the look-up wait, so its connection can be
// killed at a known moment. The repeated look-up then waits on the same lock under a new session
// id, which proves the retry before the lock is released.
TEST_F(ChannelApi, RepeatsALookupOnceWhenItsConnectionBrokeMidExchange) {
  // The service user's session that waits for the table, other than `skip`.
  auto waitingSession = [](const std::string& skip) {
    // Waits up to about 10 seconds (500 tries, 20 ms apart) and returns an empty string if no
    // session turns up, which the callers assert on. Reading the process list does not need the
    // locked table.
    for (int i = 0; i < 500; ++i) {
      auto id = db_->Scalar(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'tessavi' AND STATE LIKE "
          "'Waiting for table metadata lock%' AND ID <> '" +
          skip + "'");
      if (id) {
        return *id;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::string();
  };

  std::size_t mark = server_->Stdout().size();
  testenv::RootSession root(*db_);
  // The lock belongs to this session, so `root` has to stay open until UNLOCK TABLES.
  root.Exec("LOCK TABLES channels WRITE");
  // Runs on another thread because the request cannot finish while the table is locked, and this
  // thread has to kill the connection and release the lock.
  auto answer = std::async(std::launch::async, [] { return putStatus("7", R"({"status":2})"); });
  std::string first = waitingSession("");
  ASSERT_FALSE(first.empty()) << "the lookup never waited for the table";
  db_->Exec("KILL " + first);
  // Leaving out the first id keeps the killed session, should it still be listed, from being taken
  // for the repeat.
  std::string second = waitingSession(first);
  // Comes before the assertion on purpose: leaving the test early destroys `answer`, which waits
  // for the request, and the request could be stuck behind the lock.
  root.Exec("UNLOCK TABLES");
  ASSERT_FALSE(second.empty()) << "the lookup was not repeated";

  EXPECT_EQ(answer.get().body, envelope("渠道已禁用", true));
  EXPECT_EQ(statusOf(7), "2");
  // Three entries are expected: the broken look-up, its repeat and the update. The client sees
  // only the success.
  auto entries = entriesSince(mark, 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], errorEntry(kChannelPosition, "invalid connection", 0, selectById("7")));
  expectOrdinary(entries[1], kChannelPosition, 1, selectById("7"));
  expectOrdinary(entries[2], kChannelPosition, 1,
                 "UPDATE `channels` SET `status`=2 WHERE `id` = 7");
}

// A relay table without a column that the record maps: the field keeps its zero value.
class ChannelApiWithoutTestModel : public testenv::ServiceSuite {
 protected:
  // The row is inserted once for the suite and this class adds no reset per test, so a further
  // test here would start from whatever the earlier one left.
  static void SetUpTestSuite() {
    StartService(Session::kSignedIn, "relay_trimmed", [](testenv::PrivateMariaDb& db) {
      db.Exec(
          "ALTER TABLE channels DROP COLUMN test_model;"
          "INSERT INTO channels (id, type, `key`, name, status, base_url, models) "
          "VALUES (4, 1, 'sk-four', 'four', 1, 'https://up.example', 'm1,m2');");
    });
  }
};

TEST_F(ChannelApiWithoutTestModel, ShowsTheMissingColumnAsAbsentAndStillChangesStatus) {
  auto r = testenv::Get("/api/channels", {{"Cookie", cookie_}});
  // The dropped column is answered as null, the same as a NULL value in a full table.
  EXPECT_EQ(r.body,
            R"({"data":[{"id":4,"name":"four","status":1,"type":1,"base_url":"https://up.example",)"
            R"("test_model":null,"models":"m1,m2","response_time":0,"test_time":0,)"
            R"("created_time":0}],"success":true})");
  // The status change must work on this table too: its look-up selects * and its update names only
  // `status`, so neither statement mentions the dropped column.
  auto changed =
      testenv::Request("PUT", "/api/channel/4/status", R"({"status":2})", {{"Cookie", cookie_}});
  EXPECT_EQ(changed.body, envelope("渠道已禁用", true));
  EXPECT_EQ(db_->Scalar("SELECT status FROM channels WHERE id = 4"), "2");
}

}  // namespace
