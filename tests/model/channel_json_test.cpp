// A channel's JSON form, written from a record or straight from a row of the table.
#include "model/channel_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rows.h"
#include "sql/database.h"

using namespace tessavi;

namespace {

// Wraps the record in a view, so records and table rows end in the same AppendChannelJson.
std::string jsonOf(const model::Channel& channel) {
  std::string out;
  model::AppendChannelJson(out, model::ChannelView::Of(channel));
  return out;
}

TEST(ChannelJson, WritesTheMembersInTheirOrderWithNullForAbsentTexts) {
  model::Channel channel;
  channel.Id = 7;
  channel.Name = "openai-主";
  channel.Status = 1;
  channel.Type = 1;
  // The exact text expected below has no member for the key, so writing it in whatever form would
  // fail the comparison.
  channel.Key = "sk-secret-key";
  channel.Models = "gpt-4o,gpt-4o-mini";
  channel.ResponseTime = 1234;
  channel.TestTime = 1700000000;
  channel.CreatedTime = -1;
  EXPECT_EQ(jsonOf(channel),
            R"({"id":7,"name":"openai-主","status":1,"type":1,"base_url":null,"test_model":null,)"
            R"("models":"gpt-4o,gpt-4o-mini","response_time":1234,"test_time":1700000000,)"
            R"("created_time":-1})");

  // An optional holding an empty text is written as "", one without a value as null; the two must
  // stay apart.
  channel.BaseURL = "";
  channel.TestModel = "";
  channel.Key = "";
  std::string empty = jsonOf(channel);
  EXPECT_NE(empty.find(R"("base_url":"","test_model":"",)"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("key"), std::string::npos) << empty;
}

TEST(ChannelJson, FromARowIsWhatTheRecordOfThatRowWrites) {
  const std::vector<std::string> columns = {
      "id",           "type",      "key",           "test_model", "status", "name",
      "created_time", "test_time", "response_time", "base_url",   "models", "tag"};
  // The rows are a full one, one with NULL in all columns but the id, one with numbers that do not
  // parse cleanly (9223372036854775808 is one above the int64 maximum) and one lacking most
  // columns. The test does not say what these turn into, only that both paths agree.
  const std::vector<sql::Row> rows = {
      testenv::RowOf(columns, {"42", "14", "sk-1", "gpt-4o", "2", "渠道<&>\"", "1700000000",
                               "1700000500", "812", "https://up.example", "a,b", "x"}),
      testenv::RowOf(columns, {"-3", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt}),
      testenv::RowOf(columns,
                     {"9", "x", "", "", "1", "", "9223372036854775808", "1.5", "", "", "", ""}),
      testenv::RowOf({"id", "other"}, {"5", "x"}),
  };
  for (const sql::Row& r : rows) {
    std::string fromRow;
    model::AppendChannelJson(fromRow, model::ChannelView::Of(r));
    EXPECT_EQ(fromRow, jsonOf(model::Channel::FromRow(r)));
  }
}

TEST(ChannelJson, NeverWritesTheKey) {
  model::Channel channel;
  // The quotes would be escaped if the key were written, but never-shown has nothing to escape, so
  // the search below finds it in either form.
  channel.Key = "sk-\"never-shown\"";
  std::string out = jsonOf(channel);
  EXPECT_EQ(out.find("never-shown"), std::string::npos) << out;
  // The record's other texts are unset, so "key" could only come from a member name.
  EXPECT_EQ(out.find("key"), std::string::npos) << out;
}

TEST(ChannelJson, EscapesTextsTheHtmlSafeWay) {
  // In the row with the bytes FF C3, C3 announces a two-byte sequence that never comes: it is
  // replaced on its own and the parenthesis after it is kept.
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"<script>alert('x')</script>", R"("\u003cscript\u003ealert('x')\u003c/script\u003e")"},
      {"a&b \"q\" \\", R"("a\u0026b \"q\" \\")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF\xC3(end", R"("bad\ufffd\ufffd(end")"},
      {"🚀 中文", "\"🚀 中文\""},
  };
  for (const auto& c : cases) {
    model::Channel channel;
    channel.Name = c.text;
    channel.BaseURL = c.text;
    channel.Models = c.text;
    std::string out = jsonOf(channel);
    // The comma pins the end of the value; it can be expected because another member follows each
    // of these three.
    EXPECT_NE(out.find("\"name\":" + c.json + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"base_url\":" + c.json + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"models\":" + c.json + ","), std::string::npos) << out;
  }
}

}  // namespace
