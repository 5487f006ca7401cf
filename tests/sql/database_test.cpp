/*
 * Exercises the database layer against a real MariaDB server, checking both what callers receive
 * and what the server and the statement log record. One server is shared by the suite; each test
 * gets freshly seeded rows, its own log file and a Database from open(). Results are awaited
 * through testenv::Await or, where the test must act while operations run, come from coroutines on
 * an io_context with its own thread. The server's status counters and process list show
 * transactions, prepared statements and connections. Log entries are compared whole with text
 * built by ordinary(), failed() and slow().
 */
#include "sql/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "in_process_db.h"
#include "sql/statement_log.h"
#include "test_env.h"
#include "test_text.h"

using namespace tessavi;

namespace {

using namespace std::chrono_literals;
using sql::Value;

// The schema and the status counters outlive a test, since the server does. Tests therefore
// compare the Com_ counters as differences and undo their own ALTER TABLE; SetUp resets only the
// rows of `channels`.
class SqlLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testenv::PrivateMariaDb;
    server_->Start();
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    logPath_ = testenv::MakeTempDir("tessavi-sql") + "/statements";
    // O_APPEND matters to a test that truncates the log midway: the next write lands at the new
    // end and not at the old offset, which would leave a gap of zero bytes.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(logFd_, 0);
    // Row 1 has a NULL base_url and an empty test_model, row 2 a NULL test_model and NULL models,
    // so that NULL and '' can be told apart. Row 2 already has status 2, which a test that counts
    // this status relies on.
    server_->Exec(
        "DELETE FROM channels;"
        "INSERT INTO channels (id, type, `key`, name, status, base_url, test_model, models,"
        " response_time, test_time, created_time) VALUES"
        " (1, 1, 'sk-one', 'alpha', 1, NULL, '', 'gpt-4o', 0, 0, 100),"
        " (2, 3, REPEAT('k', 1000), '渠道🚀', 2, 'https://up.example', NULL, NULL, 15, 99, 200);");
  }
  void TearDown() override { ::close(logFd_); }

  sql::Options options() const { return testenv::ServiceOptions(*server_, logFd_); }

  std::unique_ptr<sql::Database> open() {
    auto db = sql::Database::Open(options());
    if (!db) {
      throw std::runtime_error("open failed: " + db.error().text);
    }
    return std::move(*db);
  }

  // The log's records, each without its leading CR LF and date, with the elapsed time shown
  // as [Xms] so that whole entries can be compared.
  std::vector<std::string> records() const {
    std::string all = testenv::ReadFile(logPath_);
    std::vector<std::string> out;
    // An empty log fails here as well, so records() is for tests that have already caused an
    // entry.
    EXPECT_EQ(all.rfind("\r\n", 0), 0u) << "every record begins with CR LF";
    std::size_t pos = 0;
    while (pos < all.size()) {
      // Starts past this record's own CR LF; from `pos` the search would find it again and the
      // loop would never move on. A bare LF inside an entry does not split it.
      std::size_t next = all.find("\r\n", pos + 2);
      if (next == std::string::npos) {
        next = all.size();
      }
      std::string record = all.substr(pos + 2, next - pos - 2);
      pos = next;
      EXPECT_TRUE(testenv::IsLogDateTime(record.substr(0, 19)) && record[19] == ' ') << record;
      record.erase(0, 20);
      out.push_back(hideElapsed(record));
    }
    return out;
  }

  // "[1.532ms]" becomes "[Xms]"; the digits must show exactly three decimals.
  static std::string hideElapsed(std::string record) {
    // The "] " in the pattern singles out the elapsed time: "SLOW SQL >= 200ms" ends in a newline
    // and is passed over. The nearest '[' before it opens the number, not the colour code in
    // front.
    std::size_t end = record.find("ms] ");
    std::size_t start = record.rfind('[', end);
    if (end == std::string::npos || start == std::string::npos) {
      return record;
    }
    std::string number = record.substr(start + 1, end - start - 1);
    std::size_t dot = number.find('.');
    bool exact = dot != std::string::npos && dot > 0 && number.size() - dot - 1 == 3 &&
                 number.find_first_not_of("0123456789.") == std::string::npos;
    EXPECT_TRUE(exact) << record;
    // `end` points at the 'm' of "ms]", so 3 more characters take in the closing bracket: for
    // "[1.532ms]" that is 6 + 3 = 9.
    return record.replace(start, end - start + 3, "[Xms]");
  }

  // The elapsed milliseconds of the first entry for `statement`.
  double elapsedOf(const std::string& statement) const {
    std::string all = testenv::ReadFile(logPath_);
    // The time stands before the statement in an entry, so the search runs backwards from the
    // statement, which must be in the log.
    std::size_t at = all.find(statement);
    std::size_t end = all.rfind("ms] ", at);
    std::size_t start = all.rfind('[', end);
    return std::stod(all.substr(start + 1, end - start - 1));
  }

  static std::int64_t globalStatus(const std::string& name) {
    auto rows = server_->Query("SHOW GLOBAL STATUS LIKE '" + name + "'");
    return std::stoll(*rows.at(0).at(1));
  }
  // `extra` is appended to the WHERE clause as it stands, so it must begin with " AND". Filtering
  // by user leaves out the connections through which the tests inspect the server.
  static int sessionsOfServiceUser(const std::string& extra = "") {
    return std::stoi(*server_->Scalar(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'tessavi'" + extra));
  }

  static testenv::PrivateMariaDb* server_;
  std::string logPath_;
  int logFd_ = -1;
};

testenv::PrivateMariaDb* SqlLayer::server_ = nullptr;

// ESC followed by "[...m" sets a terminal colour: 31 red, 32 green, 33 yellow, 34 blue, 35
// magenta, with 1 for bold and 0 for reset.
const std::string kEsc = "\x1b";

// This and the next two helpers build an entry as records() returns it, with the date removed and
// the time as [Xms], so a change to the log's layout or colours must be made here too.
std::string ordinary(const std::source_location& at, int rows, const std::string& statement) {
  return kEsc + "[32m" + sql::Position(at) + "\n" + kEsc + "[0m" + kEsc + "[33m[Xms] " + kEsc +
         "[34;1m[rows:" + std::to_string(rows) + "]" + kEsc + "[0m " + statement + "\n";
}
std::string failed(const std::source_location& at, const std::string& error,
                   const std::string& statement) {
  return kEsc + "[31;1m" + sql::Position(at) + " " + kEsc + "[35;1m" + error + "\n" + kEsc + "[0m" +
         kEsc + "[33m[Xms] " + kEsc + "[34;1m[rows:0]" + kEsc + "[0m " + statement + "\n";
}
std::string slow(const std::source_location& at, int rows, const std::string& statement) {
  return kEsc + "[32m" + sql::Position(at) + " " + kEsc + "[33mSLOW SQL >= 200ms\n" + kEsc + "[0m" +
         kEsc + "[31;1m[Xms] " + kEsc + "[33m[rows:" + std::to_string(rows) + "]" + kEsc + "[35m " +
         statement + kEsc + "[0m\n";
}

TEST_F(SqlLayer, MapsColumnsByNameWithAndWithoutValues) {
  auto db = open();
  struct Case {
    std::string statement;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"SELECT * FROM `channels` ORDER BY id DESC", {}},
      {"SELECT * FROM `channels` WHERE id > ? ORDER BY id DESC", {std::int64_t{0}}},
  };
  for (const auto& c : cases) {
    auto rows = testenv::Await(db->Find(c.statement, c.args));
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 2u) << c.statement;
    const sql::Row& two = (*rows)[0];
    const sql::Row& one = (*rows)[1];
    EXPECT_EQ(two.Int("id"), 2);
    EXPECT_EQ(two.Text("name"), "渠道🚀");
    EXPECT_EQ(two.Text("key"), std::string(1000, 'k')) << "longer than the column buffer";
    EXPECT_EQ(two.NullableText("base_url"), "https://up.example");
    // `test_model` and `models` are both NULL in row 2: NullableText keeps that, Text flattens it.
    EXPECT_EQ(two.NullableText("test_model"), std::nullopt);
    EXPECT_EQ(two.Text("models"), "") << "NULL reads as the empty text";
    EXPECT_EQ(two.Int("response_time"), 15);
    EXPECT_EQ(one.NullableText("base_url"), std::nullopt);
    EXPECT_EQ(one.NullableText("test_model"), "");
    // An unknown column raises no error: a misspelt name reads as 0 through Int, while Get shows
    // that it is missing.
    EXPECT_EQ(one.Int("no_such_column"), 0);
    EXPECT_EQ(one.Get("no_such_column"), std::nullopt);
  }
}

TEST_F(SqlLayer, ForEachHandsOverTheRowsFindWouldReturnWithoutKeepingThem) {
  auto db = open();
  // Copies the values out, so that nothing refers to a row after its callback has returned.
  // NullableText keeps NULL and "" distinct in the comparison.
  auto texts = [](const sql::Row& row) {
    std::vector<std::optional<std::string>> out;
    for (auto column : {"id", "name", "key", "base_url", "test_model", "models", "created_time"}) {
      out.push_back(row.NullableText(column));
    }
    return out;
  };
  struct Case {
    std::string statement;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"SELECT * FROM `channels` ORDER BY id DESC", {}},
      {"SELECT * FROM `channels` WHERE id > ? ORDER BY id DESC", {std::int64_t{0}}},
      {"SELECT * FROM `channels` WHERE id > ?", {std::int64_t{5}}},
  };
  for (const auto& c : cases) {
    auto found = testenv::Await(db->Find(c.statement, c.args));
    ASSERT_TRUE(found) << found.error().text;
    std::vector<std::vector<std::optional<std::string>>> expected, seen;
    for (const sql::Row& row : *found) {
      expected.push_back(texts(row));
    }
    auto count = testenv::Await(
        db->ForEach(c.statement, c.args, [&](const sql::Row& row) { seen.push_back(texts(row)); }));
    ASSERT_TRUE(count) << count.error().text;
    EXPECT_EQ(*count, expected.size()) << c.statement;
    EXPECT_EQ(seen, expected) << c.statement;
  }

  // Logged like any SELECT: the rows counted, a failure in the error form.
  ::ftruncate(logFd_, 0);
  // The log was just emptied, so records() below sees only these two calls. `at` is taken on a
  // line of its own and passed in: the entry must name this line, not that of the call.
  auto at = std::source_location::current();
  auto ignore = [](const sql::Row&) {};
  ASSERT_TRUE(testenv::Await(db->ForEach("SELECT * FROM `channels`", {}, ignore, at)));
  int calls = 0;
  auto count = [&](const sql::Row&) { ++calls; };
  auto atFailure = std::source_location::current();
  auto broken = testenv::Await(db->ForEach("SELECT * FROM `nope`", {}, count, atFailure));
  ASSERT_FALSE(broken);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(records(), (std::vector<std::string>{
                           ordinary(at, 2, "SELECT * FROM `channels`"),
                           failed(atFailure, broken.error().text, "SELECT * FROM `nope`")}));
}

TEST_F(SqlLayer, EveryConnectionSpeaksUtf8mb4) {
  auto db = open();
  auto row = testenv::Await(
      db->First("SELECT @@character_set_client AS client, @@character_set_results AS results,"
                " @@collation_connection AS collation"));
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->Text("client"), "utf8mb4");
  EXPECT_EQ(row->Text("results"), "utf8mb4");
  EXPECT_EQ(row->Text("collation"), "utf8mb4_general_ci");
}

TEST_F(SqlLayer, WritesOneEntryPerOperationInItsForm) {
  auto db = open();
  std::vector<std::string> expected;

  auto at = std::source_location::current();
  ASSERT_TRUE(
      testenv::Await(db->Find("SELECT * FROM `channels` WHERE id > ?", {std::int64_t{0}}, at)));
  expected.push_back(ordinary(at, 2, "SELECT * FROM `channels` WHERE id > 0"));

  at = std::source_location::current();
  auto missing = testenv::Await(db->First(
      "SELECT * FROM `channels` WHERE `channels`.`id` = ? ORDER BY `channels`.`id` LIMIT 1",
      {std::int64_t{404}}, at));
  // First treats an empty result as an error and logs it in the error form, whereas Find returns
  // an empty vector.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "record not found");
  expected.push_back(failed(
      at, "record not found",
      "SELECT * FROM `channels` WHERE `channels`.`id` = 404 ORDER BY `channels`.`id` LIMIT 1"));

  at = std::source_location::current();
  auto broken =
      testenv::Await(db->Find("SELECT * FROM `nope` WHERE name = ?", {std::string("x")}, at));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "Error 1146 (42S02): Table 'quenlo_v2.nope' doesn't exist");
  expected.push_back(failed(at, broken.error().text, "SELECT * FROM `nope` WHERE name = 'x'"));

  at = std::source_location::current();
  ASSERT_TRUE(testenv::Await(db->Find("SELECT SLEEP(0.3) AS s", {}, at)));
  expected.push_back(slow(at, 1, "SELECT SLEEP(0.3) AS s"));

  // Slow and failed: the error form wins.
  at = std::source_location::current();
  // SLEEP returns 0 when it runs to its end, so IF goes on to the subquery, whose two rows raise
  // the error. The failure thus comes after 300 ms, above the 200 ms of the slow form.
  auto slowFailure = testenv::Await(db->Find(
      "SELECT IF(SLEEP(?) = 0, (SELECT 1 UNION SELECT 2), 0) AS x", {std::string("0.3")}, at));
  ASSERT_FALSE(slowFailure);
  EXPECT_EQ(slowFailure.error().text, "Error 1242 (21000): Subquery returns more than 1 row");
  expected.push_back(failed(at, slowFailure.error().text,
                            "SELECT IF(SLEEP('0.3') = 0, (SELECT 1 UNION SELECT 2), 0) AS x"));

  at = std::source_location::current();
  ASSERT_TRUE(testenv::Await(
      db->Update("channels", {{"status", std::int64_t{2}}}, {{"id", std::int64_t{1}}}, at)));
  expected.push_back(ordinary(at, 1, "UPDATE `channels` SET `status`=2 WHERE `id` = 1"));

  // Six operations give six entries; the transaction around the update adds none.
  EXPECT_EQ(records(), expected);
  EXPECT_GE(elapsedOf("SELECT SLEEP(0.3) AS s"), 300.0) << "the entry shows the whole duration";
}

TEST_F(SqlLayer, ValuesTravelBoundAndShowQuotedInTheLog) {
  auto db = open();
  // Holds quotes, a backslash and a '?': pasting values into the statement, or filling
  // placeholders one after another in the log, would go wrong on one of them.
  const std::string tricky = "O'Brien \\ ? x' OR '1'='1";
  auto at = std::source_location::current();
  auto changed =
      testenv::Await(db->Update("channels", {{"name", tricky}}, {{"id", std::int64_t{1}}}, at));
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(*changed, 1u);
  EXPECT_EQ(server_->Scalar("SELECT name FROM channels WHERE id = 1"), tricky);

  auto found = testenv::Await(db->Find("SELECT * FROM `channels` WHERE name = ?", {tricky}));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Int("id"), 1);
  // Pasted into the text, this would match every row; bound, it is compared as a name and matches
  // none.
  auto none = testenv::Await(
      db->Find("SELECT * FROM `channels` WHERE name = ?", {std::string("x' OR '1'='1")}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "a value is never part of the statement text";

  // Quotes in the value are escaped in the log but the backslash stays single, and the '?' inside
  // the name is not taken for the placeholder of the id. The logged text is for reading; it is not
  // the statement the server got.
  EXPECT_EQ(records().at(0),
            ordinary(at, 1,
                     "UPDATE `channels` SET `name`='O\\'Brien \\ ? x\\' OR \\'1\\'=\\'1' WHERE "
                     "`id` = 1"));
}

TEST_F(SqlLayer, UpdateReportsChangedRowsInItsOwnTransaction) {
  auto db = open();
  struct Case {
    const char* name;
    std::int64_t id;
    std::int64_t responseTime;
    std::uint64_t changed;
  };
  // The order matters: the second case repeats the values that the first one wrote and so changes
  // 0 rows. A count of 0 is a success, and its transaction is committed all the same.
  const Case cases[] = {
      {"new values", 2, 1234, 1},
      {"the values the row already holds", 2, 1234, 0},
      {"no such row", 77, 1, 0},
  };
  for (const auto& c : cases) {
    auto begins = globalStatus("Com_begin"), commits = globalStatus("Com_commit");
    auto changed = testenv::Await(db->Update(
        "channels", {{"response_time", c.responseTime}, {"test_time", std::int64_t{1700000000}}},
        {{"id", c.id}}));
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().text;
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(globalStatus("Com_begin"), begins + 1) << c.name;
    EXPECT_EQ(globalStatus("Com_commit"), commits + 1) << c.name;
  }
  EXPECT_EQ(
      server_->Scalar("SELECT CONCAT(response_time, '/', test_time) FROM channels WHERE id = 2"),
      "1234/1700000000");
}

TEST_F(SqlLayer, FailedUpdateRollsBackAndLeavesTheRow) {
  auto db = open();
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::pair<std::string, Value>> set;
    std::string errorPrefix;
  };
  // The first case sets a valid status beside the refused value, so a status still at 1 shows that
  // no part of the update stayed. The second is refused for lack of rights on the table.
  const Case cases[] = {
      {"a value the column refuses",
       "channels",
       {{"status", std::int64_t{5}}, {"response_time", std::string("abc")}},
       "Error 1366 (22007): Incorrect integer value: 'abc'"},
      {"a table the user may not change",
       "users",
       {{"status", std::int64_t{5}}},
       "Error 1142 (42000): UPDATE command denied to user 'tessavi'@'127.0.0.1'"},
  };
  for (const auto& c : cases) {
    auto rollbacks = globalStatus("Com_rollback");
    auto result = testenv::Await(db->Update(c.table, c.set, {{"id", std::int64_t{1}}}));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text.rfind(c.errorPrefix, 0), 0u)
        << c.name << ": " << result.error().text;
    EXPECT_EQ(globalStatus("Com_rollback"), rollbacks + 1) << c.name;
    EXPECT_EQ(server_->Scalar("SELECT status FROM channels WHERE id = 1"), "1") << c.name;
  }
  EXPECT_TRUE(testenv::Await(db->Find("SELECT 1 AS one"))) << "the pool goes on";
}

TEST_F(SqlLayer, UpdateWithoutConditionsNeverReachesTheServer) {
  auto db = open();
  auto updates = globalStatus("Com_update"), prepares = globalStatus("Com_stmt_prepare"),
       begins = globalStatus("Com_begin");
  auto at = std::source_location::current();
  auto result = testenv::Await(db->Update("channels", {{"status", std::int64_t{2}}}, {}, at));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "WHERE conditions required");
  EXPECT_EQ(globalStatus("Com_update"), updates);
  EXPECT_EQ(globalStatus("Com_stmt_prepare"), prepares);
  EXPECT_EQ(globalStatus("Com_begin"), begins);
  // The one row is row 2, seeded with that status; had the update run, there would be two.
  EXPECT_EQ(server_->Scalar("SELECT COUNT(*) FROM channels WHERE status = 2"), "1");
  EXPECT_EQ(records(), std::vector<std::string>{failed(at, "WHERE conditions required",
                                                       "UPDATE `channels` SET `status`=2")});
}

// Which operations of a concurrent batch succeeded, and in which order they finished.
struct Tally {
  // `finished` is read by the test while operations run. The arrays are plain: an operation writes
  // only its own slot, and the test reads them after joining the thread.
  std::atomic<int> finished{0};
  int order[21] = {};
  bool ok[21] = {};
};

// The statement and `i` live in the coroutine's frame, but `db` and `tally` are references and
// must outlive it, so the tests wait for the operations before those go out of scope.
boost::asio::awaitable<void> findAndCount(sql::Database& db, std::string statement, int i,
                                          Tally& tally) {
  std::vector<sql::Value> args{std::int64_t{i}};  // g++ 12 refuses a braced list inside co_await
  auto rows = co_await db.Find(std::move(statement), std::move(args));
  tally.ok[i] = rows.has_value();
  tally.order[i] = tally.finished++;
}

TEST_F(SqlLayer, TheTwentyFirstOperationWaitsForAFreeConnection) {
  auto db = open();
  boost::asio::io_context io;
  // Without the guard, run() could return before the first coroutine is spawned and end the
  // thread.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  Tally tally;
  auto spawn = [&](int i, std::string statement) {
    // The handler rethrows out of io.run() on the runner thread, which ends the process, so an
    // exception cannot go unnoticed.
    boost::asio::co_spawn(io, findAndCount(*db, std::move(statement), i, tally),
                          [](std::exception_ptr e) {
                            if (e) {
                              std::rethrow_exception(e);
                            }
                          });
  };

  {
    // A table lock belongs to the session that took it, so it needs a connection of its own that
    // stays open until UNLOCK TABLES.
    testenv::RootSession root(*server_);
    root.Exec("LOCK TABLES channels WRITE");
    for (int i = 0; i < 20; ++i) {
      spawn(i, "SELECT * FROM `channels` WHERE id <> ?");
    }
    // Seeing all 20 wait on the server makes sure that the pool is full before the next operation
    // is spawned.
    EXPECT_TRUE(testenv::Eventually([] {
      return sessionsOfServiceUser(" AND STATE LIKE 'Waiting for table metadata lock%'") == 20;
    }));
    // This one needs no table: only the connection limit can hold it back.
    spawn(20, "SELECT ? AS n");
    // The pause gives a 21st connection time to show; still 20 sessions and no finished operation
    // mean that the last one is queued on the client's side.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(tally.finished.load(), 0);
    EXPECT_EQ(sessionsOfServiceUser(), 20);
    root.Exec("UNLOCK TABLES");
  }
  EXPECT_TRUE(testenv::Eventually([&] { return tally.finished.load() == 21; }));
  // With the guard gone, run() returns when its work is done, and after the join the arrays can be
  // read without a race.
  guard.reset();
  runner.join();
  for (int i = 0; i < 21; ++i) {
    EXPECT_TRUE(tally.ok[i]) << i;
  }
  // The counter's old value is an operation's place, 0 for the first to finish.
  EXPECT_GT(tally.order[20], 0) << "the 21st finished only after another operation had";
  // The surplus connections are closed once they have idled for the grace, which the server may
  // show a moment later.
  EXPECT_TRUE(testenv::Eventually([] { return sessionsOfServiceUser() == 5; }))
      << "five idle connections are kept, not " << sessionsOfServiceUser();
}

// A burst's connections beyond the five kept idle stay open for the grace, so that the next
// burst reuses them instead of connecting again; at rest the pool is back to five within it.
TEST_F(SqlLayer, ABurstsConnectionsServeTheNextBurstAndTheSurplusClosesAfterTheGrace) {
  auto db = open();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The service user's connections, by the server's id for each.
  auto connections = [] {
    // Compared as sets of ids and not as a count: reconnecting would give the same number of
    // connections but different ids.
    std::set<std::string> ids;
    for (auto& row :
         server_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'tessavi'")) {
      ids.insert(*row.at(0));
    }
    return ids;
  };
  // Twenty operations held at once by a table lock, then let go together.
  auto burst = [&](Tally& tally) {
    testenv::RootSession root(*server_);
    root.Exec("LOCK TABLES channels WRITE");
    for (int i = 0; i < 20; ++i) {
      boost::asio::co_spawn(io,
                            findAndCount(*db, "SELECT * FROM `channels` WHERE id <> ?", i, tally),
                            [](std::exception_ptr e) {
                              if (e) {
                                std::rethrow_exception(e);
                              }
                            });
    }
    EXPECT_TRUE(testenv::Eventually([] {
      return sessionsOfServiceUser(" AND STATE LIKE 'Waiting for table metadata lock%'") == 20;
    }));
    root.Exec("UNLOCK TABLES");
    EXPECT_TRUE(testenv::Eventually([&] { return tally.finished.load() == 20; }));
  };

  Tally first;
  burst(first);
  const std::set<std::string> opened = connections();
  EXPECT_EQ(opened.size(), 20u) << "given back, the burst's connections stay open";
  Tally second;
  burst(second);
  EXPECT_EQ(connections(), opened) << "the second burst ran on the first one's connections";
  guard.reset();
  runner.join();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(first.ok[i] && second.ok[i]) << i;
  }

  EXPECT_TRUE(
      testenv::Eventually([] { return sessionsOfServiceUser() == 5; }, sql::kIdleGrace + 1s))
      << "at rest five are kept, not " << sessionsOfServiceUser();
  auto kept = connections();
  // std::includes needs sorted ranges, which std::set gives. Finding the kept ones among the first
  // 20 shows that none was opened anew.
  EXPECT_TRUE(std::includes(opened.begin(), opened.end(), kept.begin(), kept.end()));
}

TEST_F(SqlLayer, AConnectionKilledMidQuerySurfacesAsInvalidConnection) {
  auto db = open();
  boost::asio::io_context io;
  std::optional<Result<std::vector<sql::Row>>> outcome;
  auto at = std::source_location::current();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<sql::Value> args{std::int64_t{60}};
        outcome.emplace(co_await db->Find("SELECT SLEEP(?) AS s", std::move(args), at));
      },
      [](std::exception_ptr e) {
        if (e) {
          std::rethrow_exception(e);
        }
      });
  // No work guard is needed, as the coroutine is spawned before the thread starts; run() returns
  // when the query has ended.
  std::thread runner([&] { io.run(); });

  std::optional<std::string> id;
  // KILL needs the server's id of the connection, so the query must first be seen running. `id`
  // keeps the last answer and stays empty if the query was not seen.
  EXPECT_TRUE(testenv::Eventually([&] {
    id = server_->Scalar(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'tessavi' AND INFO LIKE "
        "'SELECT SLEEP%'");
    return id.has_value();
  }));
  // Without an id nothing is killed; the join then waits until the 60 seconds of SLEEP have
  // passed, and the checks below fail.
  if (id) {
    server_->Exec("KILL " + *id);
  }
  runner.join();

  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, "invalid connection");
  EXPECT_EQ(records().at(0), failed(at, "invalid connection", "SELECT SLEEP(60) AS s"));

  auto next = testenv::Await(db->Find("SELECT * FROM `channels` WHERE id = ?", {std::int64_t{1}}));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->size(), 1u);
}

TEST_F(SqlLayer, IdleConnectionsEndedByTheServerAreReplaced) {
  auto db = open();
  auto ping = testenv::Await(db->Ping());
  ASSERT_TRUE(ping) << ping.error().text;
  ASSERT_EQ(sessionsOfServiceUser(), 1);

  // Ended one by one from the server's side while idle.
  auto ids = server_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'tessavi'");
  for (auto& row : ids) {
    server_->Exec("KILL " + *row.at(0));
  }
  // KILL can return before the connection has gone, so this waits; otherwise the next Find might
  // meet one that is still closing.
  ASSERT_TRUE(testenv::Eventually([] { return sessionsOfServiceUser() == 0; }));
  auto afterKill =
      testenv::Await(db->Find("SELECT * FROM `channels` WHERE id = ?", {std::int64_t{2}}));
  ASSERT_TRUE(afterKill) << afterKill.error().text;
  EXPECT_EQ(afterKill->size(), 1u);

  // All of them, by a restart of the server between two calls.
  server_->Restart();
  auto afterRestart =
      testenv::Await(db->Find("SELECT * FROM `channels` WHERE id = ?", {std::int64_t{2}}));
  ASSERT_TRUE(afterRestart) << afterRestart.error().text;
  EXPECT_EQ(afterRestart->size(), 1u);
  EXPECT_TRUE(db->PingBlocking());
}

TEST_F(SqlLayer, OperationsFailWhileTheServerIsDownAndRecoverAfter) {
  auto db = open();
  server_->StopGracefully();
  auto down = testenv::Await(db->Find("SELECT * FROM `channels` WHERE id = ?", {std::int64_t{1}}));
  auto downPing = db->PingBlocking();
  // Restarted before the first ASSERT, because a failing one leaves the test at once and the tests
  // after it need the server.
  server_->Restart();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "Can't connect to server on '127.0.0.1' (115)");
  ASSERT_FALSE(downPing);
  EXPECT_EQ(downPing.error().text, down.error().text);
  auto up = testenv::Await(db->Find("SELECT * FROM `channels` WHERE id = ?", {std::int64_t{1}}));
  ASSERT_TRUE(up) << up.error().text;
}

TEST_F(SqlLayer, KeepsEachStatementPreparedPerConnectionAndClosesItWithTheConnection) {
  const std::string lookup = "SELECT * FROM `channels` WHERE `channels`.`id` = ?";
  auto prepares = globalStatus("Com_stmt_prepare");
  auto executes = globalStatus("Com_stmt_execute");
  {
    auto db = open();
    for (std::int64_t id : {1, 2, 1, 2, 1}) {
      auto rows = testenv::Await(db->Find(lookup, {id}));
      ASSERT_TRUE(rows) << rows.error().text;
      EXPECT_EQ(rows->size(), 1u);
    }
    auto changed = testenv::Await(
        db->Update("channels", {{"status", std::int64_t{2}}}, {{"id", std::int64_t{1}}}));
    ASSERT_TRUE(changed) << changed.error().text;
    changed = testenv::Await(
        db->Update("channels", {{"status", std::int64_t{1}}}, {{"id", std::int64_t{1}}}));
    ASSERT_TRUE(changed) << changed.error().text;
    // One connection served them all: each text was prepared once and executed every time.
    EXPECT_EQ(sessionsOfServiceUser(), 1);
    // One text for the lookup and one for the update, whose values are bound and so do not change
    // it: 2 prepared. Five lookups and two updates: 7 executed.
    EXPECT_EQ(globalStatus("Com_stmt_prepare"), prepares + 2);
    EXPECT_EQ(globalStatus("Com_stmt_execute"), executes + 7);
    // This counter shows the statements held at the moment, not those since the start, hence no
    // difference.
    EXPECT_EQ(globalStatus("Prepared_stmt_count"), 2);
  }
  // Gone with the connection that held them.
  EXPECT_TRUE(testenv::Eventually([] { return globalStatus("Prepared_stmt_count") == 0; }));
}

TEST_F(SqlLayer, AKeptSelectAllReturnsTheRowsNewShapeAfterTheTableChanged) {
  auto db = open();
  const std::string lookup = "SELECT * FROM `channels` WHERE `channels`.`id` = ?";
  // This first call makes the connection keep the prepared statement; the later calls use the same
  // text and so meet a statement prepared for the old columns.
  auto before = testenv::Await(db->Find(lookup, {std::int64_t{2}}));
  ASSERT_TRUE(before) << before.error().text;
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().Get("added_later"), std::nullopt);

  // The relay adds a column, and another changes place.
  server_->Exec(
      "ALTER TABLE channels ADD COLUMN added_later varchar(20) NOT NULL DEFAULT 'new' FIRST");
  auto after = testenv::Await(db->Find(lookup, {std::int64_t{2}}));
  // Undone before the checks, so that a failing ASSERT does not leave the column to the tests
  // after it.
  server_->Exec("ALTER TABLE channels DROP COLUMN added_later");
  ASSERT_TRUE(after) << after.error().text;
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().Get("added_later"), "new");
  // Placed FIRST, the new column moves the others along by one, so values read by their old
  // positions would land under the wrong names.
  EXPECT_EQ(after->front().Get("name"), "渠道🚀");
  EXPECT_EQ(after->front().Int("response_time"), 15);

  // Columns that only change places keep their values under their names.
  server_->Exec("ALTER TABLE channels MODIFY `key` longtext NOT NULL FIRST");
  auto moved = testenv::Await(db->Find(lookup, {std::int64_t{2}}));
  server_->Exec("ALTER TABLE channels MODIFY `key` longtext NOT NULL AFTER `type`");
  ASSERT_TRUE(moved) << moved.error().text;
  // The number of columns is the same as before this move, so comparing counts alone would not
  // reveal it.
  EXPECT_EQ(moved->front().Get("key"), std::string(1000, 'k'));
  EXPECT_EQ(moved->front().Get("name"), "渠道🚀");
  EXPECT_EQ(moved->front().Int("id"), 2);

  // And back: the dropped column is gone from the next rows.
  auto again = testenv::Await(db->Find(lookup, {std::int64_t{2}}));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->front().Get("added_later"), std::nullopt);
  EXPECT_EQ(again->front().Get("name"), "渠道🚀");
}

}  // namespace
