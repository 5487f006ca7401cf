/*
 * Folds single results into counts per channel, turns those counts into upserts that add to the
 * stored rows, and reads sums of them back. Results enter through Tally::Add(), Upserts() writes a
 * batch's tallies, and SumColumns() with TallyOf() brings stored counts back for Uptime() and
 * Quantile(). Writing and reading build the histogram columns' names from the same prefixes and
 * bucket count, so changing either needs matching columns in the tables.
 */
#include "store/rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tessavi::store {

namespace {

// Bounds are inclusive: with kMsBounds, 100 falls in bucket 0, 101 and 250 in bucket 1. A value
// above every bound gets the index one past the last bound, 8, which is the open bucket.
std::size_t bucketOf(double value, const std::array<std::int64_t, 8>& bounds) {
  const auto at = std::ranges::find_if(
      bounds, [value](std::int64_t bound) { return value <= static_cast<double>(bound); });
  return static_cast<std::size_t>(std::distance(bounds.begin(), at));
}

// The column names of a histogram: "<prefix>0" .. "<prefix>8".
std::string columnName(std::string_view prefix, std::size_t i) {
  return fmt::format("{}{}", prefix, i);
}

// The order must match histograms() and the array in TallyOf(), which pair up with it by index.
// Latency comes first because the narrow upsert carries only the first histogram.
constexpr std::array<std::string_view, 3> kHistograms{"lat_", "ttft_", "tps_"};

std::array<const Buckets*, 3> histograms(const Tally& t) {
  return {&t.latency, &t.ttft, &t.speed};
}

}  // namespace

void Tally::Add(const Record& r, RollupAs as) {
  switch (as) {
    case RollupAs::kNone:
      return;
    case RollupAs::kApart:
      ++apart;
      return;
    case RollupAs::kCounted:
      ++probes;
      if (r.ok) {
        ++latency.at(bucketOf(static_cast<double>(r.milliseconds), kMsBounds));
      } else {
        ++failures;
      }
      return;
    // A failed measurement leaves no trace, not even in `failures`, so measurements never affect
    // uptime. The two figures are checked separately, as either may be missing.
    case RollupAs::kMeasured:
      if (!r.ok) {
        return;
      }
      if (r.ttftMs >= 0) {
        ++ttft.at(bucketOf(r.ttftMs, kMsBounds));
      }
      if (r.tokensPerSecond >= 0) {
        ++speed.at(bucketOf(r.tokensPerSecond, kSpeedBounds));
      }
      return;
  }
}

void Tally::Add(const Tally& other) {
  probes += other.probes;
  failures += other.failures;
  apart += other.apart;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    latency.at(i) += other.latency.at(i);
    ttft.at(i) += other.ttft.at(i);
    speed.at(i) += other.speed.at(i);
  }
}

std::optional<double> Tally::Uptime() const {
  if (probes <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(probes - failures) / static_cast<double>(probes);
}

std::optional<double> Quantile(const Buckets& buckets, const std::array<std::int64_t, 8>& bounds,
                               double share) {
  std::int64_t total = 0;
  for (std::int64_t n : buckets) {
    total += n;
  }
  if (total <= 0) {
    return std::nullopt;
  }
  // With 6 counts in bucket 0, 4 in bucket 1 and a share of 0.9 under kMsBounds, the rank is 9.
  // Bucket 1 holds it, three quarters of the way in, which gives 100 + 150 * 0.75 = 212.5.
  const double rank = share * static_cast<double>(total);
  double below = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    const auto n = static_cast<double>(buckets.at(i));
    // Empty buckets are skipped, which avoids dividing by zero and lets a share of 0 land at the
    // lower bound of the first bucket with counts.
    if (n > 0 && below + n >= rank) {
      const double lower = i == 0 ? 0.0 : static_cast<double>(bounds.at(i - 1));
      if (i == kBuckets - 1) {
        return lower;
      }
      const auto upper = static_cast<double>(bounds.at(i));
      return lower + (upper - lower) * std::clamp((rank - below) / n, 0.0, 1.0);
    }
    below += n;
  }
  // Reached only when the rank exceeds the total, as with a share above 1.
  return static_cast<double>(bounds.back());
}

std::int64_t HourOf(std::int64_t time) {
  // The remainder of a negative number is negative in C++, so it is shifted into 0..kHour-1 first.
  // Time -1 gives 3599 and so the hour starting at -3600, not 0.
  return time - (((time % kHour) + kHour) % kHour);
}

std::int64_t DayOf(std::int64_t time) {
  return time - (((time % kDay) + kDay) % kDay);
}

namespace {

// Whether a tally holds measurements (time to the first token, speed): only then does its
// upsert carry those histograms' columns.
bool measured(const Tally& t) {
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (t.ttft.at(i) != 0 || t.speed.at(i) != 0) {
      return true;
    }
  }
  return false;
}

// The column list, the update clause and one row's placeholders of an upsert that carries the
// first `histograms` histograms (1: latency only; 3: all).
struct Shape {
  // Upserts() binds its values in exactly this order, followed by the histograms; a column added
  // here needs its value there.
  std::string columns = "`channel_id`, `start`, `probes`, `failures`, `apart`";
  std::string updates =
      "`probes` = `probes` + VALUES(`probes`), `failures` = `failures` + VALUES(`failures`), "
      "`apart` = `apart` + VALUES(`apart`)";
  std::string row = "(?, ?, ?, ?, ?";
  std::size_t histograms;

  explicit Shape(std::size_t n) : histograms(n) {
    for (std::size_t h = 0; h < n; ++h) {
      for (std::size_t i = 0; i < kBuckets; ++i) {
        const std::string name = columnName(kHistograms.at(h), i);
        columns += fmt::format(", `{}`", name);
        // Adds to the stored count instead of replacing it, so batches and instances can share a
        // row. Running the same upsert twice would count it twice.
        updates += fmt::format(", `{0}` = `{0}` + VALUES(`{0}`)", name);
        row += ", ?";
      }
    }
    row += ")";
  }
};

}  // namespace

std::vector<Statement> Upserts(
    std::string_view table, const std::map<std::pair<std::int64_t, std::int64_t>, Tally>& tallies) {
  const Shape narrow(1);
  const Shape wide(kHistograms.size());
  std::vector<Statement> out;
  // In key order, whatever the shapes: two writers meet the same rows in the same order. A
  // statement ends at kUpsertRows rows or where the next row needs the other shape.
  for (auto at = tallies.begin(); at != tallies.end();) {
    const Shape& shape = measured(at->second) ? wide : narrow;
    Statement s;
    s.text = fmt::format("INSERT INTO `{}` ({}) VALUES ", table, shape.columns);
    // A narrow row binds 5 + 9 = 14 values and a wide one 5 + 27 = 32, so a full wide statement
    // binds 16,000.
    s.args.reserve(std::min(kUpsertRows, tallies.size()) * (5 + shape.histograms * kBuckets));
    std::size_t rows = 0;
    // `shape` refers to one of the two objects above, so comparing addresses tells whether the
    // next row fits. Rows needing narrow, narrow, wide, narrow become three statements.
    for (; at != tallies.end() && rows < kUpsertRows &&
           (measured(at->second) ? &wide : &narrow) == &shape;
         ++at, ++rows) {
      const auto& [key, t] = *at;
      if (rows != 0) {
        s.text += ", ";
      }
      s.text += shape.row;
      s.args.emplace_back(key.first);
      s.args.emplace_back(key.second);
      s.args.emplace_back(t.probes);
      s.args.emplace_back(t.failures);
      s.args.emplace_back(t.apart);
      const auto all = histograms(t);
      for (std::size_t h = 0; h < shape.histograms; ++h) {
        for (std::int64_t n : *all.at(h)) {
          s.args.emplace_back(n);
        }
      }
    }
    s.text += " ON DUPLICATE KEY UPDATE " + shape.updates;
    out.push_back(std::move(s));
  }
  return out;
}

// Each sum keeps its column's own name as alias, because TallyOf() looks the values up by those
// names.
std::string SumColumns() {
  std::string out =
      "SUM(`probes`) AS `probes`, SUM(`failures`) AS `failures`, SUM(`apart`) AS `apart`";
  for (std::string_view prefix : kHistograms) {
    for (std::size_t i = 0; i < kBuckets; ++i) {
      out += fmt::format(", SUM(`{0}`) AS `{0}`", columnName(prefix, i));
    }
  }
  return out;
}

Tally TallyOf(const sql::Row& row) {
  Tally t;
  t.probes = row.Int("probes");
  t.failures = row.Int("failures");
  t.apart = row.Int("apart");
  std::array<Buckets*, 3> into{&t.latency, &t.ttft, &t.speed};
  for (std::size_t h = 0; h < kHistograms.size(); ++h) {
    for (std::size_t i = 0; i < kBuckets; ++i) {
      into.at(h)->at(i) = row.Int(columnName(kHistograms.at(h), i));
    }
  }
  return t;
}

}  // namespace tessavi::store
