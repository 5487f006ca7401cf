#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace sql {
class Row;
}

namespace model {

// One upstream endpoint of the relay: a row of the relay's `channels` table, as far as this
// service uses it. Rows are read whole and mapped by column name.
struct Channel {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t Status = 0;  // 1 enabled, 2 disabled, 3 disabled automatically by the relay
  std::int64_t Type = 0;
  std::string Key;                       // the upstream's secret key; never written to JSON
  std::optional<std::string> BaseURL;    // absent when the column is NULL
  std::optional<std::string> TestModel;  // absent when the column is NULL
  std::string Models;                    // comma-separated model names
  std::int64_t ResponseTime = 0;         // milliseconds of the last successful probe
  std::int64_t TestTime = 0;             // Unix seconds of the last successful probe
  std::int64_t CreatedTime = 0;

  static constexpr std::string_view TableName() { return "channels"; }

  // BaseURL, or "" when absent.
  std::string GetBaseURL() const;
  // TestModel, or "" when absent.
  std::string GetTestModel() const;
  // The non-empty, white-space-trimmed names between the commas of Models, in order.
  std::vector<std::string> GetModels() const;

  // Sets `status` of this channel's row (by Id) in a transaction of its own. (`::Status`: inside
  // the record, `Status` names the field.)
  boost::asio::awaitable<::Status> UpdateStatus(std::int64_t status) const;
  // Stores the probe's milliseconds and the current Unix time in this channel's row.
  boost::asio::awaitable<::Status> UpdateTestResult(std::int64_t milliseconds) const;

  // Appends the channel's JSON form (members in their fixed order, never the key).
  void AppendJson(std::string& out) const;

  static Channel FromRow(const sql::Row& row);
};

// Every channel, highest id first; an empty table gives an empty list.
boost::asio::awaitable<Result<std::vector<Channel>>> GetAllChannels();
// The same list as the JSON array ChannelsJson(GetAllChannels()) would give, each row encoded as
// it arrives from the database: neither the rows nor the records are ever held, which keeps a
// list of thousands of channels to one buffer of its own size.
boost::asio::awaitable<Result<std::string>> GetAllChannelsJson();
// One channel by id; "record not found" when there is none. Repeats once on "invalid connection".
boost::asio::awaitable<Result<Channel>> GetChannelById(std::int64_t id);

// The JSON array of channels, as the channel list answers it ([] when empty).
std::string ChannelsJson(const std::vector<Channel>& channels);
// A row of `channels` in the channel's JSON form, exactly as Channel::FromRow(row).AppendJson(out)
// writes it, without making the record.
void AppendChannelJson(std::string& out, const sql::Row& row);

// `text` without the white space (the Unicode White_Space characters) at either end, trimmed as
// GetModels trims each name; the probe trims a requested model name the same way.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace model
