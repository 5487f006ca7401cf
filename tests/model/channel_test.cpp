// The channel record on its own: the model-name list, the row mapping and the JSON form.
#include "model/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "in_process_db.h"
#include "rows.h"
#include "sql/database.h"

using namespace tessavi;

namespace {

using Names = std::vector<std::string>;

// Only the ASCII comma separates, so the full-width commas in the last row stay inside their name.
// Pieces that are empty after trimming are dropped, while duplicates, letter case and inner blanks
// are kept: " , a,, b ," gives a and b. Trimming must work on whole code points: C2 A0 together is
// a no-break space, but the lone A0 and C2 in the row that is not UTF-8 are not blanks and stay.
TEST(ChannelModels, SplitsAtCommasAndTrimsEveryUnicodeBlank) {
  struct Case {
    const char* models;
    Names names;
  } cases[] = {
      {"", {}},
      {"gpt-4o", {"gpt-4o"}},
      {"gpt-4o, gpt-4o-mini", {"gpt-4o", "gpt-4o-mini"}},
      {" , a,, b ,", {"a", "b"}},
      {",,,", {}},
      {"   ", {}},
      {"a,a", {"a", "a"}},
      {",,GPT-4o,,", {"GPT-4o"}},
      {"\t\n\v\f\rx\r\n", {"x"}},
      {"a b, c\td", {"a b", "c\td"}},
      // U+3000 ideographic space, U+00A0 no-break space, U+0085 next line.
      {"\xE3\x80\x80"
       "claude\xC2\xA0,\xC2\x85gemini\xE3\x80\x80",
       {"claude", "gemini"}},
      // U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F.
      {"\xE1\x9A\x80\xE2\x80\x80m\xE2\x80\x8A\xE2\x80\xA8,\xE2\x80\xA9\xE2\x80\xAFn\xE2\x81\x9F",
       {"m", "n"}},
      // U+200B zero width space is no White_Space: it stays, and alone it is a name.
      {"\xE2\x80\x8Bo\xE2\x80\x8B,\xE2\x80\x8B", {"\xE2\x80\x8Bo\xE2\x80\x8B", "\xE2\x80\x8B"}},
      // Bytes that are not UTF-8 are no blanks either.
      {"\xA0p\xC2, q", {"\xA0p\xC2", "q"}},
      {"模型一，模型二, 模型三", {"模型一，模型二", "模型三"}},
  };
  for (const auto& c : cases) {
    model::Channel channel;
    channel.Models = c.models;
    EXPECT_EQ(channel.GetModels(), c.names) << "models: " << c.models;
  }
}

// The fields tell an absent value from an empty one; these getters drop that difference, so code
// that needs it must read the optionals themselves.
TEST(ChannelAccessors, GiveTheEmptyTextForAnAbsentBaseUrlOrTestModel) {
  model::Channel channel;
  EXPECT_EQ(channel.GetBaseURL(), "");
  EXPECT_EQ(channel.GetTestModel(), "");
  channel.BaseURL = "https://up.example/v1";
  channel.TestModel = "gpt-4o-mini";
  EXPECT_EQ(channel.GetBaseURL(), "https://up.example/v1");
  EXPECT_EQ(channel.GetTestModel(), "gpt-4o-mini");
  EXPECT_EQ(model::Channel::TableName(), "channels");
}

TEST(ChannelFromRow, MapsColumnsByNameAndIgnoresTheRest) {
  // The columns stand in an order of their own, with weight and tag among them, so a mapping by
  // position would put values into the wrong fields.
  auto channel = model::Channel::FromRow(
      testenv::RowOf({"models", "weight", "created_time", "test_time", "response_time",
                      "test_model", "base_url", "key", "type", "status", "name", "id", "tag"},
                     {"a,b", "9", "1700000000", "1700000500", "812", "gpt-4o", "https://up.example",
                      "sk-1", "14", "2", "渠道", "42", "x"}));
  EXPECT_EQ(channel.Id, 42);
  EXPECT_EQ(channel.Name, "渠道");
  EXPECT_EQ(channel.Status, 2);
  EXPECT_EQ(channel.Type, 14);
  EXPECT_EQ(channel.Key, "sk-1");
  EXPECT_EQ(channel.BaseURL, "https://up.example");
  EXPECT_EQ(channel.TestModel, "gpt-4o");
  EXPECT_EQ(channel.Models, "a,b");
  EXPECT_EQ(channel.ResponseTime, 812);
  EXPECT_EQ(channel.TestTime, 1700000500);
  EXPECT_EQ(channel.CreatedTime, 1700000000);
}

TEST(ChannelFromRow, ReadsNullsAndMissingColumnsAsZeroValues) {
  auto nulls = model::Channel::FromRow(
      testenv::RowOf({"id", "name", "status", "type", "key", "base_url", "test_model", "models",
                      "response_time", "test_time", "created_time"},
                     {"5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto missing = model::Channel::FromRow(testenv::RowOf({"id", "other"}, {"5", "x"}));
  // A NULL and a column missing from the result must lead to the same record, so both go through
  // the same checks: numbers are 0, plain texts empty, and the two optionals hold no value.
  for (const auto& channel : {nulls, missing}) {
    EXPECT_EQ(channel.Id, 5);
    EXPECT_EQ(channel.Name, "");
    EXPECT_EQ(channel.Status, 0);
    EXPECT_EQ(channel.Type, 0);
    EXPECT_EQ(channel.Key, "");
    EXPECT_EQ(channel.BaseURL, std::nullopt);
    EXPECT_EQ(channel.TestModel, std::nullopt);
    EXPECT_EQ(channel.Models, "");
    EXPECT_EQ(channel.ResponseTime, 0);
    EXPECT_EQ(channel.TestTime, 0);
    EXPECT_EQ(channel.CreatedTime, 0);
  }
  // An empty text in the row is a value, not an absence: the optionals are set and hold "".
  auto empty = model::Channel::FromRow(testenv::RowOf({"base_url", "test_model"}, {"", ""}));
  EXPECT_EQ(empty.BaseURL, "");
  EXPECT_EQ(empty.TestModel, "");
}

// The record functions against the relay's table, in process.
class ChannelStore : public ::testing::Test {
 protected:
  // One database serves the whole suite, created before its first test and deleted after its last,
  // so the tests share its state and rely on SetUp to reset the table.
  static void SetUpTestSuite() { store_ = new testenv::InProcessDb; }
  static void TearDownTestSuite() { delete store_; }
  // Puts the same three rows back before each test, so tests may change the table and run in
  // whatever order. The ids go in as 3, 10, 7, neither rising nor falling, which keeps the listing
  // test from passing on insertion order. Channel 10 has a NULL base_url, while channel 7 has
  // empty texts there.
  void SetUp() override {
    store_->server().Exec(
        "DELETE FROM channels;"
        "INSERT INTO channels (id, type, `key`, name, status, base_url, test_model, models,"
        " response_time, test_time, created_time) VALUES"
        " (3, 1, 'sk-three', 'three', 1, 'https://a.example', NULL, 'm1,m2', 0, 0, 30),"
        " (10, 2, 'sk-ten', 'ten', 2, NULL, 'gpt-4o', '', 55, 66, 100),"
        " (7, 1, 'sk-seven', 'seven', 3, '', '', NULL, 0, 0, 70);");
  }
  static sql::Database& db() { return store_->db(); }
  // Reads one cell through server() rather than through the model functions, so the update tests
  // compare against what the table really holds. The column name is pasted into the statement as
  // it stands and must be valid SQL.
  static std::optional<std::string> column(const std::string& column, int id) {
    return store_->server().Scalar("SELECT " + column +
                                   " FROM channels WHERE id = " + std::to_string(id));
  }
  static testenv::InProcessDb* store_;
};

testenv::InProcessDb* ChannelStore::store_ = nullptr;

TEST_F(ChannelStore, LooksUpOneChannelByIdAndTellsAMissingOneApart) {
  auto found = testenv::Await(model::GetChannelById(db(), 10));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->Name, "ten");
  EXPECT_EQ(found->Key, "sk-ten");
  EXPECT_EQ(found->BaseURL, std::nullopt);
  EXPECT_EQ(found->TestModel, "gpt-4o");
  EXPECT_EQ(found->ResponseTime, 55);

  // Zero and negative ids are treated like an unknown one: they report that no record was found,
  // not a refusal.
  for (std::int64_t id : {0, -3, 99}) {
    auto missing = testenv::Await(model::GetChannelById(db(), id));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(Errc::kNotFound)) << id;
    EXPECT_EQ(missing.error().text, "record not found");
  }
}

TEST_F(ChannelStore, ListsEveryChannelHighestIdFirst) {
  std::vector<std::int64_t> ids;
  std::vector<std::string> names;
  // The view is used only inside the callback, and the name is copied into an owning string, so
  // the checks below do not depend on the row still being there. The call itself yields the number
  // of rows.
  auto listed = testenv::Await(model::GetAllChannels(db(), [&](const model::ChannelView& c) {
    ids.push_back(c.Id);
    names.emplace_back(c.Name);
  }));
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, 3u);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 7, 3}));
  EXPECT_EQ(names, (std::vector<std::string>{"ten", "seven", "three"}));
}

TEST_F(ChannelStore, UpdatesWriteTheirColumnsOfTheAddressedRowOnly) {
  auto seven = testenv::Await(model::GetChannelById(db(), 7)).value();
  ASSERT_TRUE(testenv::Await(seven.UpdateStatus(db(), 2)));
  EXPECT_EQ(column("status", 7), "2");
  // This is the check that would catch an update without its condition: row 3 starts at 1, whereas
  // row 10 already had status 2 before the call.
  EXPECT_EQ(column("status", 3), "1");
  EXPECT_EQ(column("status", 10), "2");

  // test_time is stored in whole seconds from the current clock, so the test brackets it between a
  // reading before the call and one after it instead of expecting a fixed value.
  auto before = std::time(nullptr);
  ASSERT_TRUE(testenv::Await(seven.UpdateTestResult(db(), 1234)));
  EXPECT_EQ(column("response_time", 7), "1234");
  auto testTime = std::stoll(column("test_time", 7).value());
  EXPECT_GE(testTime, before);
  EXPECT_LE(testTime, std::time(nullptr));
  EXPECT_EQ(column("response_time", 3), "0");

  // A channel deleted since it was loaded: zero rows changed is still a success.
  model::Channel gone;
  gone.Id = 99;
  EXPECT_TRUE(testenv::Await(gone.UpdateStatus(db(), 1)));
}

TEST_F(ChannelStore, ARecordWithoutAnIdIsNeverWritten) {
  model::Channel noId;
  auto refused = testenv::Await(noId.UpdateStatus(db(), 2));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Errc::kRefused));
  EXPECT_EQ(refused.error().text, "WHERE conditions required");
  // Only channel 10 starts with status 2, so the count stays at 1; an update that ran without a
  // condition would have made it 3.
  EXPECT_EQ(store_->server().Scalar("SELECT COUNT(*) FROM channels WHERE status = 2"), "1");
}

TEST_F(ChannelStore, LookupRepeatsOnceWhenItsConnectionBreaksMidExchange) {
  // The lookup waits on a table lock; its connection is killed there, then the lock goes.
  testenv::RootSession root(store_->server());
  root.Exec("LOCK TABLES channels WRITE");
  // The outer optional tells whether the thread delivered anything, the Result inside whether the
  // lookup succeeded. It is read only after join(), so it needs no lock.
  std::optional<Result<model::Channel>> found;
  std::thread lookup([&] { found = testenv::Await(model::GetChannelById(db(), 3)); });
  std::optional<std::string> waiting;
  // Polls up to 500 times with pauses of 10 ms, about five seconds, until the process list shows
  // the blocked SELECT. Its ID is the connection number that KILL takes.
  for (int i = 0; i < 500 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = store_->server().Scalar(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'tessavi' AND INFO LIKE "
        "'SELECT * FROM `channels`%'");
  }
  ASSERT_TRUE(waiting) << "the lookup never reached the server";
  // The order matters. While the table is locked the first attempt cannot have its answer yet, so
  // the kill hits it in the middle; unlocking first could let it finish undisturbed. The unlock
  // must still come before join(), or the repeated SELECT would go on waiting for the lock.
  store_->server().Exec("KILL " + *waiting);
  root.Exec("UNLOCK TABLES");
  lookup.join();

  ASSERT_TRUE(found);
  ASSERT_TRUE(*found) << (*found).error().text;
  EXPECT_EQ((*found)->Name, "three");
  // A right result alone would not prove a repeat, so the log must show both attempts: the broken
  // connection and, as its last entry, a statement that returned one row. The text from the last
  // CRLF on is taken as that entry.
  std::string log = store_->StatementLog();
  EXPECT_NE(log.find("invalid connection"), std::string::npos) << log;
  auto lastEntry = log.substr(log.rfind("\r\n"));
  EXPECT_NE(lastEntry.find("[rows:1]"), std::string::npos) << lastEntry;
}

}  // namespace
