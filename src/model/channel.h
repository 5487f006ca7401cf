#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessavi::sql {
class Database;
class Row;
}  // namespace tessavi::sql

namespace tessavi::model {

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

  // Sets `status` of this channel's row (by Id) in a transaction of its own. (Inside the record
  // `Status` names the field, hence the qualified result type.)
  boost::asio::awaitable<tessavi::Status> UpdateStatus(sql::Database& db,
                                                       std::int64_t status) const;
  // Stores the probe's milliseconds and the current Unix time in this channel's row.
  boost::asio::awaitable<tessavi::Status> UpdateTestResult(sql::Database& db,
                                                           std::int64_t milliseconds) const;

  // Sets the row's `status` to `to` only while it is still `from` (one guarded UPDATE in a
  // transaction of its own), so that a change someone made meanwhile wins. True when it changed.
  boost::asio::awaitable<Result<bool>> ChangeStatus(sql::Database& db, std::int64_t from,
                                                    std::int64_t to) const;

  static Channel FromRow(const sql::Row& row);
};

// A channel's fields borrowed from a record or straight from a row of the table, without copying
// a text: what the JSON form is written from. Valid as long as what it borrows from.
struct ChannelView {
  std::int64_t Id = 0;
  std::string_view Name;
  std::int64_t Status = 0;
  std::int64_t Type = 0;
  std::optional<std::string_view> BaseURL;
  std::optional<std::string_view> TestModel;
  std::string_view Models;
  std::int64_t ResponseTime = 0;
  std::int64_t TestTime = 0;
  std::int64_t CreatedTime = 0;

  // What Channel::FromRow(row) holds, and what a record holds.
  static ChannelView Of(const sql::Row& row);
  static ChannelView Of(const Channel& channel);
};

// Receives the channels of a list one by one, on the database worker, as their rows arrive;
// the view is valid only during the call.
using ChannelSink = std::function<void(const ChannelView&)>;

// Every channel, highest id first, each handed to `onChannel` as its row arrives: neither the
// rows nor records of them are held, which keeps a list of thousands of channels to what the
// sink keeps. Returns the number of channels; after a failure those seen are to be discarded.
boost::asio::awaitable<Result<std::uint64_t>> GetAllChannels(sql::Database& db,
                                                             ChannelSink onChannel);
// What the monitoring figures show of a channel: neither its key nor its upstream. The name is
// valid only during the sink's call.
struct ChannelFigures {
  std::int64_t Id = 0;
  std::string_view Name;
  std::int64_t Status = 0;
  std::int64_t ResponseTime = 0;  // milliseconds
  std::int64_t TestTime = 0;      // Unix seconds
};
using ChannelFiguresSink = std::function<void(const ChannelFigures&)>;

// Every channel's figures from one reading, kept compactly: a row per channel, the names one
// after another in one buffer.
struct ChannelFigureTable {
  struct Row {
    std::int64_t Id = 0;
    std::int64_t Status = 0;
    std::int64_t ResponseTime = 0;  // milliseconds
    std::int64_t TestTime = 0;      // Unix seconds
    std::size_t NameAt = 0;
    std::size_t NameSize = 0;
  };
  bool Read = false;  // the database answered (else there are no rows)
  std::vector<Row> Rows;
  std::string Names;

  void Add(const ChannelFigures& channel);
  std::string_view Name(const Row& row) const {
    return std::string_view(Names).substr(row.NameAt, row.NameSize);
  }
};

// Every channel's id, name, status, response time and test time, lowest id first, each handed to
// `onChannel` as its row arrives. Its statement reads those columns only and is not written to
// the statement log (it serves /metrics, not a route of the API). Returns the number of channels.
boost::asio::awaitable<Result<std::uint64_t>> GetChannelFigures(sql::Database& db,
                                                                ChannelFiguresSink onChannel);
// The channels whose status is one of `statuses`, as records (keys included), lowest id first.
boost::asio::awaitable<Result<std::vector<Channel>>> GetChannelsWithStatus(
    sql::Database& db, std::vector<std::int64_t> statuses);
// One channel by id; Errc::kNotFound ("record not found") when there is none. Repeats once when
// the connection broke during the exchange.
boost::asio::awaitable<Result<Channel>> GetChannelById(sql::Database& db, std::int64_t id);

// Sets `status` of every channel of `ids` (distinct ids) in one transaction, all or none: the
// rows are read and locked first (`SELECT id ... FOR UPDATE`), and an id without a row fails the
// whole change with Errc::kNotFound, its text the first such id; then one UPDATE with the ids
// bound changes them all. Returns the number of channels matched (all of `ids`).
boost::asio::awaitable<Result<std::uint64_t>> UpdateStatusOfChannels(sql::Database& db,
                                                                     std::vector<std::int64_t> ids,
                                                                     std::int64_t status);

}  // namespace tessavi::model
