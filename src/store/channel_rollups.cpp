// One channel's rollups read back by their periods (ChannelPeriods), for the channel's own
// uptime beside the fleet's.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "store/store.h"

namespace tessavi::store {

boost::asio::awaitable<Result<Store::Tallies>> Store::ChannelPeriods(
    std::int64_t channelId, bool hourly, std::vector<std::int64_t> starts) {
  Tallies out;
  if (starts.size() > kChannelPeriods) {
    starts.resize(kChannelPeriods);
  }
  if (starts.empty()) {
    co_return out;
  }
  // The key is (start, channel_id): every wanted period is one point of it. A period has one row
  // per channel, so the sums (which let TallyOf read the row) add up a single row each.
  std::string marks = "?";
  for (std::size_t i = 1; i < starts.size(); ++i) {
    marks += ", ?";
  }
  std::string statement = fmt::format(
      "SELECT `start`, {} FROM `{}` WHERE `start` IN ({}) AND `channel_id` = ? GROUP BY `start`",
      SumColumns(), hourly ? "rollup_hourly" : "rollup_daily", marks);
  std::vector<sql::Value> args;
  args.reserve(starts.size() + 1);
  for (std::int64_t start : starts) {
    args.emplace_back(start);
  }
  args.emplace_back(channelId);
  auto read = co_await db_->ForEach(
      std::move(statement), std::move(args),
      [&out](const sql::Row& row) { out.emplace(row.Int("start"), TallyOf(row)); });
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  co_return out;
}

}  // namespace tessavi::store
