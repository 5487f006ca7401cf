#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/database.h"
#include "store/record.h"

// Rollups of the results per channel and hour and per channel and UTC day, kept up to date by the
// batched writer (one upsert per period and channel in the batch's own transaction), and what
// they add up to over a window.
namespace tessavi::store {

// What a result is to the rollups, as the application tells it: left out, counted (its success
// or failure counts towards uptime, its time in the latency histogram when successful), seen but
// counted apart (neither a success nor a failure), or a measurement (its time to the first token
// and its speed, when measured, go to their histograms).
enum class RollupAs : std::uint8_t { kNone, kCounted, kApart, kMeasured };

// The upper bounds of the histograms' buckets; the last bucket has none (everything above).
// Latency and time to the first token in milliseconds, speed in tokens per second.
inline constexpr std::array<std::int64_t, 8> kMsBounds{100,  250,  500,   1000,
                                                       2000, 5000, 10000, 30000};
inline constexpr std::array<std::int64_t, 8> kSpeedBounds{5, 10, 20, 40, 80, 160, 320, 640};
inline constexpr std::size_t kBuckets = 9;
using Buckets = std::array<std::int64_t, kBuckets>;

// The counts of one channel over a period or a window.
struct Tally {
  std::int64_t probes = 0;    // counted results
  std::int64_t failures = 0;  // counted results that failed
  std::int64_t apart = 0;     // results counted apart
  Buckets latency{};          // successful counted results by time
  Buckets ttft{};             // measurements by time to the first token
  Buckets speed{};            // measurements by tokens per second

  void Add(const Record& r, RollupAs as);
  void Add(const Tally& other);
  // Successes among the counted results; nullopt when none was counted.
  std::optional<double> Uptime() const;
};

// The value below which `share` (0..1) of the counts of `buckets` lie: found in the bucket that
// holds that rank and interpolated linearly between the bucket's lower and upper bound (the
// first bucket starts at 0; the last, open one reports its lower bound). nullopt without counts.
std::optional<double> Quantile(const Buckets& buckets, const std::array<std::int64_t, 8>& bounds,
                               double share);

inline constexpr std::int64_t kHour = 3600;
inline constexpr std::int64_t kDay = 86400;

// The start of the hour and of the UTC day that hold `time` (Unix seconds).
std::int64_t HourOf(std::int64_t time);
std::int64_t DayOf(std::int64_t time);

// The rollups of a batch: per (channel, start of period), for each of the two tables.
struct BatchRollups {
  std::map<std::pair<std::int64_t, std::int64_t>, Tally> hourly;
  std::map<std::pair<std::int64_t, std::int64_t>, Tally> daily;
};

// The upserts that add `tallies` to `table` ("rollup_hourly" or "rollup_daily"): statements of
// at most kUpsertRows rows each, with their bound values, in key order. Rows without
// measurements leave the columns of time to the first token and speed out of their statement.
struct Statement {
  std::string text;
  std::vector<sql::Value> args;
};
inline constexpr std::size_t kUpsertRows = 500;
std::vector<Statement> Upserts(
    std::string_view table, const std::map<std::pair<std::int64_t, std::int64_t>, Tally>& tallies);

// The columns of a rollup table that SumColumns() reads, summed per channel (for a GROUP BY).
std::string SumColumns();
// A tally read back from a row of SumColumns().
Tally TallyOf(const sql::Row& row);

}  // namespace tessavi::store
