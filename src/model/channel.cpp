#include "model/channel.h"

#include <chrono>
#include <utility>

#include "json/writer.h"
#include "model/database.h"
#include "sql/database.h"

namespace model {

namespace {

constexpr std::size_t kListReserve = 1 << 20;
constexpr std::string_view kAllChannels = "SELECT * FROM `channels` ORDER BY id DESC";
constexpr std::string_view kChannelById =
    "SELECT * FROM `channels` WHERE `channels`.`id` = ? ORDER BY `channels`.`id` LIMIT 1";

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the white-space character that `text` starts with (0 when none). None of these
// sequences begins with a continuation byte, so a match is always a character of its own.
std::size_t leadingSpace(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.ends_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = trailingSpace(text)) {
    text.remove_suffix(n);
  }
  return text;
}

void appendNullableString(json::Writer& w, std::optional<std::string_view> text) {
  if (text) {
    w.String(*text);
  } else {
    w.Null();
  }
}

// The members of a channel's JSON form, taken from a record or straight from a row.
struct JsonFields {
  std::int64_t id = 0;
  std::string_view name;
  std::int64_t status = 0;
  std::int64_t type = 0;
  std::optional<std::string_view> baseUrl;
  std::optional<std::string_view> testModel;
  std::string_view models;
  std::int64_t responseTime = 0;
  std::int64_t testTime = 0;
  std::int64_t createdTime = 0;
};

void appendJson(std::string& out, const JsonFields& f) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("id").Int(f.id);
  w.Key("name").String(f.name);
  w.Key("status").Int(f.status);
  w.Key("type").Int(f.type);
  w.Key("base_url");
  appendNullableString(w, f.baseUrl);
  w.Key("test_model");
  appendNullableString(w, f.testModel);
  w.Key("models").String(f.models);
  w.Key("response_time").Int(f.responseTime);
  w.Key("test_time").Int(f.testTime);
  w.Key("created_time").Int(f.createdTime);
  w.EndObject();
}

// What Channel::FromRow(row) would hold, without copying a text.
JsonFields fieldsOf(const sql::Row& row) {
  JsonFields f;
  f.id = row.Int("id");
  f.name = row.Get("name").value_or("");
  f.status = row.Int("status");
  f.type = row.Int("type");
  f.baseUrl = row.Get("base_url");
  f.testModel = row.Get("test_model");
  f.models = row.Get("models").value_or("");
  f.responseTime = row.Int("response_time");
  f.testTime = row.Int("test_time");
  f.createdTime = row.Int("created_time");
  return f;
}

// The condition that addresses this channel's row. A record without an id has none, so the
// query layer refuses the update instead of changing every row.
std::vector<std::pair<std::string, sql::Value>> byId(std::int64_t id) {
  if (id == 0) {
    return {};
  }
  return {{"id", id}};
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view text) {
  return trimSpace(text);
}

std::string Channel::GetBaseURL() const {
  return BaseURL.value_or("");
}

std::string Channel::GetTestModel() const {
  return TestModel.value_or("");
}

std::vector<std::string> Channel::GetModels() const {
  std::vector<std::string> names;
  std::string_view rest = Models;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view name = trimSpace(rest.substr(0, comma));
    if (!name.empty()) {
      names.emplace_back(name);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return names;
}

boost::asio::awaitable<::Status> Channel::UpdateStatus(std::int64_t status) const {
  std::vector<std::pair<std::string, sql::Value>> assignments{{"status", status}};
  auto changed = co_await DB().Update(std::string(TableName()), std::move(assignments), byId(Id));
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return ::Status{};
}

boost::asio::awaitable<::Status> Channel::UpdateTestResult(std::int64_t milliseconds) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::vector<std::pair<std::string, sql::Value>> assignments{
      {"response_time", milliseconds}, {"test_time", static_cast<std::int64_t>(now.count())}};
  auto changed = co_await DB().Update(std::string(TableName()), std::move(assignments), byId(Id));
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return ::Status{};
}

void Channel::AppendJson(std::string& out) const {
  appendJson(out, JsonFields{Id, Name, Status, Type, BaseURL, TestModel, Models, ResponseTime,
                             TestTime, CreatedTime});
}

Channel Channel::FromRow(const sql::Row& row) {
  Channel c;
  c.Id = row.Int("id");
  c.Name = row.Text("name");
  c.Status = row.Int("status");
  c.Type = row.Int("type");
  c.Key = row.Text("key");
  c.BaseURL = row.NullableText("base_url");
  c.TestModel = row.NullableText("test_model");
  c.Models = row.Text("models");
  c.ResponseTime = row.Int("response_time");
  c.TestTime = row.Int("test_time");
  c.CreatedTime = row.Int("created_time");
  return c;
}

boost::asio::awaitable<Result<std::vector<Channel>>> GetAllChannels() {
  std::vector<Channel> channels;
  std::vector<sql::Value> none;
  auto rows = co_await DB().ForEach(
      std::string(kAllChannels), std::move(none),
      [&channels](const sql::Row& row) { channels.push_back(Channel::FromRow(row)); });
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  co_return channels;
}

boost::asio::awaitable<Result<std::string>> GetAllChannelsJson() {
  // Room for some 3500 channels from the start, so that the buffer is not copied as it grows;
  // pages of the room that are never written are never taken from the system.
  std::string out;
  out.reserve(kListReserve);
  out += '[';
  std::vector<sql::Value> none;
  auto rows = co_await DB().ForEach(std::string(kAllChannels), std::move(none),
                                    [&out](const sql::Row& row) {
                                      if (out.size() > 1) {
                                        out += ',';
                                      }
                                      AppendChannelJson(out, row);
                                    });
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  out += ']';
  co_return out;
}

boost::asio::awaitable<Result<Channel>> GetChannelById(std::int64_t id) {
  std::vector<sql::Value> args{id};
  auto row = co_await DB().First(std::string(kChannelById), std::move(args));
  if (!row && row.error().text == sql::kInvalidConnection) {
    // The pooled connection broke during the exchange: check the pool once, then ask again.
    (void)co_await DB().Ping();
    std::vector<sql::Value> again{id};
    row = co_await DB().First(std::string(kChannelById), std::move(again));
  }
  if (!row) {
    co_return std::unexpected(row.error());
  }
  co_return Channel::FromRow(*row);
}

std::string ChannelsJson(const std::vector<Channel>& channels) {
  // One allocation for the usual list: the texts plus room for the member names and numbers.
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  std::size_t estimate = 2;
  for (const Channel& c : channels) {
    estimate += 192 + c.Name.size() + size(c.BaseURL) + size(c.TestModel) + c.Models.size();
  }
  std::string out;
  out.reserve(estimate);
  out += '[';
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    channels[i].AppendJson(out);
  }
  out += ']';
  return out;
}

void AppendChannelJson(std::string& out, const sql::Row& row) {
  appendJson(out, fieldsOf(row));
}

}  // namespace model
