/*
 * Reads the relay's `channels` rows and writes their status and probe results, turning rows of the
 * query layer into records, borrowed views or bare figures. The two listings stream: a row is
 * wrapped in a view that lives for one sink call, while lookups by status or id copy rows into
 * Channel records that outlast the query. Writes to a single row take their condition from byId();
 * the bulk status change instead locks and updates its rows in one transaction. Errors of the
 * query layer are passed on unchanged.
 */
#include "model/channel.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "sql/database.h"

namespace tessavi::model {

namespace {

constexpr std::string_view kAllChannels = "SELECT * FROM `channels` ORDER BY id DESC";
constexpr std::string_view kChannelFigures =
    "SELECT `id`, `name`, `status`, `response_time`, `test_time` FROM `channels` ORDER BY `id`";
constexpr std::string_view kChannelById =
    "SELECT * FROM `channels` WHERE `channels`.`id` = ? ORDER BY `channels`.`id` LIMIT 1";

// The condition that addresses this channel's row. A record without an id has none, so the
// query layer refuses the update instead of changing every row.
std::vector<std::pair<std::string, sql::Value>> byId(std::int64_t id) {
  // 0 is the default of Channel::Id, so it marks a record that was not filled from a row.
  if (id == 0) {
    return {};
  }
  return {{"id", id}};
}

boost::asio::awaitable<tessavi::Status> update(
    sql::Database& db, std::int64_t id,
    std::vector<std::pair<std::string, sql::Value>> assignments) {
  auto changed =
      co_await db.Update(std::string(Channel::TableName()), std::move(assignments), byId(id));
  // Only an error counts as failure here. The number of rows changed is dropped, so a caller that
  // must know whether the row changed uses ChangeStatus.
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return tessavi::Status{};
}

}  // namespace

std::string Channel::GetBaseURL() const {
  return BaseURL.value_or("");
}

std::string Channel::GetTestModel() const {
  return TestModel.value_or("");
}

// Walks Models comma by comma: " a, ,b," gives "a" and "b", the blank and the empty piece being
// skipped.
std::vector<std::string> Channel::GetModels() const {
  std::vector<std::string> names;
  std::string_view rest = Models;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view name = TrimWhiteSpace(rest.substr(0, comma));
    if (!name.empty()) {
      names.emplace_back(name);
    }
    // Tested after the piece is stored, so that the last name, which has no comma behind it, is
    // kept. Going on would not end: npos + 1 wraps to 0 and remove_prefix would drop nothing.
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return names;
}

// The record is const and keeps its old Status; the new value goes to the row alone.
boost::asio::awaitable<tessavi::Status> Channel::UpdateStatus(sql::Database& db,
                                                              std::int64_t status) const {
  return update(db, Id, {{"status", status}});
}

boost::asio::awaitable<tessavi::Status> Channel::UpdateTestResult(sql::Database& db,
                                                                  std::int64_t milliseconds) const {
  // Not a coroutine itself, so the clock is read when this is called, not when the result is
  // awaited. The cast drops fractions: 1700000000.9 s is stored as 1700000000.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return update(
      db, Id,
      {{"response_time", milliseconds}, {"test_time", static_cast<std::int64_t>(now.count())}});
}

boost::asio::awaitable<Result<bool>> Channel::ChangeStatus(sql::Database& db, std::int64_t from,
                                                           std::int64_t to) const {
  auto conditions = byId(Id);
  // For Id 0 the list must stay empty. With `status` as its sole condition the UPDATE would
  // address all channels in `from` instead of being refused.
  if (!conditions.empty()) {
    conditions.emplace_back("status", from);
  }
  std::vector<std::pair<std::string, sql::Value>> assignments{{"status", to}};
  auto changed =
      co_await db.Update(std::string(TableName()), std::move(assignments), std::move(conditions));
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  // No row changed is an answer, not an error: the guard did not match, for instance because the
  // status had moved on.
  co_return *changed > 0;
}

Channel Channel::FromRow(const sql::Row& row) {
  Channel c;
  c.Id = row.Int("id");
  c.Name = row.Text("name");
  c.Status = row.Int("status");
  c.Type = row.Int("type");
  c.Key = row.Text("key");
  // These two keep NULL apart from an empty text, which GetBaseURL and GetTestModel no longer do.
  c.BaseURL = row.NullableText("base_url");
  c.TestModel = row.NullableText("test_model");
  c.Models = row.Text("models");
  c.ResponseTime = row.Int("response_time");
  c.TestTime = row.Int("test_time");
  c.CreatedTime = row.Int("created_time");
  return c;
}

ChannelView ChannelView::Of(const sql::Row& row) {
  ChannelView v;
  v.Id = row.Int("id");
  v.Name = row.Get("name").value_or("");
  v.Status = row.Int("status");
  v.Type = row.Int("type");
  v.BaseURL = row.Get("base_url");
  v.TestModel = row.Get("test_model");
  v.Models = row.Get("models").value_or("");
  v.ResponseTime = row.Int("response_time");
  v.TestTime = row.Int("test_time");
  v.CreatedTime = row.Int("created_time");
  return v;
}

// The texts point into `c`, so a view made from a temporary Channel would dangle after the
// statement.
ChannelView ChannelView::Of(const Channel& c) {
  ChannelView v;
  v.Id = c.Id;
  v.Name = c.Name;
  v.Status = c.Status;
  v.Type = c.Type;
  if (c.BaseURL) {
    v.BaseURL = *c.BaseURL;
  }
  if (c.TestModel) {
    v.TestModel = *c.TestModel;
  }
  v.Models = c.Models;
  v.ResponseTime = c.ResponseTime;
  v.TestTime = c.TestTime;
  v.CreatedTime = c.CreatedTime;
  return v;
}

boost::asio::awaitable<Result<std::uint64_t>> GetAllChannels(sql::Database& db,
                                                             ChannelSink onChannel) {
  // The sink is moved into the callback because this plain function has returned before rows
  // arrive; a captured reference to the parameter would dangle.
  return db.ForEach(
      std::string(kAllChannels), {},
      [onChannel = std::move(onChannel)](const sql::Row& row) { onChannel(ChannelView::Of(row)); });
}

void ChannelFigureTable::Add(const ChannelFigures& channel) {
  // NameAt must be taken before the append: "ab" then "cde" give (0, 2) and (2, 3) in "abcde".
  // Offsets are kept rather than views because growing Names may move its buffer.
  Rows.push_back(Row{channel.Id, channel.Status, channel.ResponseTime, channel.TestTime,
                     Names.size(), channel.Name.size()});
  Names += channel.Name;
}

boost::asio::awaitable<Result<std::uint64_t>> GetChannelFigures(sql::Database& db,
                                                                ChannelFiguresSink onChannel) {
  return db.ForEachUnlogged(
      std::string(kChannelFigures), [onChannel = std::move(onChannel)](const sql::Row& row) {
        // A NULL name becomes "". The name is borrowed, so a sink that keeps it has to copy it, as
        // ChannelFigureTable::Add does.
        onChannel(ChannelFigures{row.Int("id"), row.Get("name").value_or(""), row.Int("status"),
                                 row.Int("response_time"), row.Int("test_time")});
      });
}

boost::asio::awaitable<Result<std::vector<Channel>>> GetChannelsWithStatus(
    sql::Database& db, std::vector<std::int64_t> statuses) {
  std::string placeholders;
  std::vector<sql::Value> args;
  for (std::int64_t status : statuses) {
    // One mark per status, so three give "?,?,?"; the values themselves are bound, not put into
    // the text.
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(status);
  }
  std::vector<Channel> channels;
  // Capturing `channels` by reference works here because the coroutine's frame keeps it alive
  // while the query runs.
  auto rows = co_await db.ForEach(
      "SELECT * FROM `channels` WHERE `status` IN (" + placeholders + ") ORDER BY `id`",
      std::move(args),
      [&channels](const sql::Row& row) { channels.push_back(Channel::FromRow(row)); });
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  co_return channels;
}

boost::asio::awaitable<Result<Channel>> GetChannelById(sql::Database& db, std::int64_t id) {
  // (The arguments are made before each co_await: g++ 12 cannot keep an initializer list alive
  // across one.)
  std::vector<sql::Value> args{id};
  // `args` is passed without a move since the retry below needs it again.
  auto row = co_await db.First(std::string(kChannelById), args);
  // Other errors, a missing record among them, are returned without a second try. The ping's own
  // result is ignored because the repeated query reports whatever is still wrong.
  if (!row && row.error().Is(Errc::kLostConnection)) {
    // The pooled connection broke during the exchange: check the pool once, then ask again.
    (void)co_await db.Ping();
    row = co_await db.First(std::string(kChannelById), std::move(args));
  }
  if (!row) {
    co_return std::unexpected(row.error());
  }
  co_return Channel::FromRow(*row);
}

boost::asio::awaitable<Result<std::uint64_t>> UpdateStatusOfChannels(sql::Database& db,
                                                                     std::vector<std::int64_t> ids,
                                                                     std::int64_t status) {
  std::string placeholders;
  std::vector<sql::Value> idValues;
  for (std::int64_t id : ids) {
    placeholders += placeholders.empty() ? "?" : ",?";
    idValues.emplace_back(id);
  }
  const std::string lock =
      "SELECT `id` FROM `channels` WHERE `id` IN (" + placeholders + ") FOR UPDATE";
  const std::string update =
      "UPDATE `channels` SET `status`=? WHERE `id` IN (" + placeholders + ")";
  std::uint64_t matched = 0;
  // Captures by reference hold because this coroutine stays suspended, with its locals, until the
  // transaction ends.
  auto done = co_await db.InTransaction([&](sql::Transaction& tx) -> tessavi::Status {
    auto rows = tx.Find(lock, idValues);
    if (!rows) {
      return std::unexpected(rows.error());
    }
    std::unordered_set<std::int64_t> found;
    for (const sql::Row& row : *rows) {
      found.insert(row.Int("id"));
    }
    // Goes through `ids`, not the rows, so the id reported is the first missing one in the
    // caller's order: for 7, 3, 9 with a row for 3 alone, it is 7.
    for (std::int64_t id : ids) {
      if (!found.contains(id)) {
        return Fail(Errc::kNotFound, std::to_string(id));
      }
    }
    // The order follows the marks in the statement, the status before the ids: status 2 for ids 4
    // and 9 binds 2, 4, 9.
    std::vector<sql::Value> args{status};
    args.insert(args.end(), idValues.begin(), idValues.end());
    auto changed = tx.Exec(update, args);
    if (!changed) {
      return std::unexpected(changed.error());
    }
    // The loop above found a row for each id, so the result does not depend on how Exec counts
    // rows that already had this status.
    matched = ids.size();
    return {};
  });
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return matched;
}

}  // namespace tessavi::model
