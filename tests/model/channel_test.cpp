// The channel record on its own: the model-name list, the row mapping and the JSON form.
#include "model/channel.h"

#include <gtest/gtest.h>

#include <memory>

#include "sql/database.h"

namespace {

using Names = std::vector<std::string>;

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

sql::Row row(std::vector<std::string> columns, std::vector<std::optional<std::string>> values) {
  return sql::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)),
                  std::move(values));
}

TEST(ChannelFromRow, MapsColumnsByNameAndIgnoresTheRest) {
  auto channel = model::Channel::FromRow(
      row({"models", "weight", "created_time", "test_time", "response_time", "test_model",
           "base_url", "key", "type", "status", "name", "id", "tag"},
          {"a,b", "9", "1700000000", "1700000500", "812", "gpt-4o", "https://up.example", "sk-1",
           "14", "2", "渠道", "42", "x"}));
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
      row({"id", "name", "status", "type", "key", "base_url", "test_model", "models",
           "response_time", "test_time", "created_time"},
          {"5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto missing = model::Channel::FromRow(row({"id", "other"}, {"5", "x"}));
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
  auto empty = model::Channel::FromRow(row({"base_url", "test_model"}, {"", ""}));
  EXPECT_EQ(empty.BaseURL, "");
  EXPECT_EQ(empty.TestModel, "");
}

std::string jsonOf(const model::Channel& channel) {
  std::string out;
  channel.AppendJson(out);
  return out;
}

TEST(ChannelJson, WritesTheMembersInTheirOrderWithNullForAbsentTexts) {
  model::Channel channel;
  channel.Id = 7;
  channel.Name = "openai-主";
  channel.Status = 1;
  channel.Type = 1;
  channel.Key = "sk-secret-key";
  channel.Models = "gpt-4o,gpt-4o-mini";
  channel.ResponseTime = 1234;
  channel.TestTime = 1700000000;
  channel.CreatedTime = -1;
  EXPECT_EQ(jsonOf(channel),
            R"({"id":7,"name":"openai-主","status":1,"type":1,"base_url":null,"test_model":null,)"
            R"("models":"gpt-4o,gpt-4o-mini","response_time":1234,"test_time":1700000000,)"
            R"("created_time":-1})");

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
  const std::vector<sql::Row> rows = {
      row(columns, {"42", "14", "sk-1", "gpt-4o", "2", "渠道<&>\"", "1700000000", "1700000500",
                    "812", "https://up.example", "a,b", "x"}),
      row(columns,
          {"-3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
      row(columns, {"9", "x", "", "", "1", "", "9223372036854775808", "1.5", "", "", "", ""}),
      row({"id", "other"}, {"5", "x"}),
  };
  for (const sql::Row& r : rows) {
    std::string fromRow;
    model::AppendChannelJson(fromRow, r);
    EXPECT_EQ(fromRow, jsonOf(model::Channel::FromRow(r)));
  }
}

TEST(ChannelJson, NeverWritesTheKey) {
  model::Channel channel;
  channel.Key = "sk-\"never-shown\"";
  std::string out = jsonOf(channel);
  EXPECT_EQ(out.find("never-shown"), std::string::npos) << out;
  EXPECT_EQ(out.find("key"), std::string::npos) << out;
}

TEST(ChannelJson, EscapesTextsTheHtmlSafeWay) {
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
    EXPECT_NE(out.find("\"name\":" + c.json + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"base_url\":" + c.json + ","), std::string::npos) << out;
    EXPECT_NE(out.find("\"models\":" + c.json + ","), std::string::npos) << out;
  }
}

TEST(ChannelsJson, IsAnArrayOfRecordsAndEmptyWhenThereAreNone) {
  EXPECT_EQ(model::ChannelsJson({}), "[]");
  model::Channel a, b;
  a.Id = 10;
  b.Id = 3;
  b.BaseURL = "x";
  EXPECT_EQ(model::ChannelsJson({a, b}),
            R"([{"id":10,"name":"","status":0,"type":0,"base_url":null,"test_model":null,)"
            R"("models":"","response_time":0,"test_time":0,"created_time":0},)"
            R"({"id":3,"name":"","status":0,"type":0,"base_url":"x","test_model":null,)"
            R"("models":"","response_time":0,"test_time":0,"created_time":0}])");
}

}  // namespace
