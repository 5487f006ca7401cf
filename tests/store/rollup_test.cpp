// The rollups' arithmetic: the buckets a result lands in, the quantiles read from them, uptime,
// and the hour and the UTC day of a time.

#include "store/rollup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tessavi::store::Buckets;
using tessavi::store::kMsBounds;
using tessavi::store::Quantile;
using tessavi::store::Record;
using tessavi::store::RollupAs;
using tessavi::store::Tally;

// The -1 defaults mean not measured; a ttft of -1 lands in no bucket.
Record result(bool ok, std::int64_t ms, std::int32_t ttft = -1, float speed = -1) {
  Record r;
  r.ok = ok;
  r.milliseconds = ms;
  r.ttftMs = ttft;
  r.tokensPerSecond = speed;
  return r;
}

TEST(Rollup, QuantilesAreInterpolatedWithinTheBucketThatHoldsTheirRank) {
  struct Case {
    const char* what;
    Buckets buckets;
    double share;
    std::optional<double> expected;
  };
  // The rank is the share of the total count. In the fourth case it is 95 of 100: 50 lie in the
  // bucket before, so it is 45 of 50 into the one from 250 to 500, and 250 + 250 * 0.9 = 475.
  const std::vector<Case> cases{
      {"no counts", {}, 0.5, std::nullopt},
      {"the first bucket starts at 0", {10, 0, 0, 0, 0, 0, 0, 0, 0}, 0.5, 50.0},
      {"the rank at a bucket's end is its upper bound", {0, 50, 50, 0, 0, 0, 0, 0, 0}, 0.5, 250.0},
      {"within the next bucket", {0, 50, 50, 0, 0, 0, 0, 0, 0}, 0.95, 475.0},
      {"empty buckets between are skipped", {0, 1, 0, 0, 0, 0, 0, 1, 0}, 0.95, 10000 + 20000 * 0.9},
      {"the open bucket reports its lower bound", {0, 0, 0, 0, 0, 0, 0, 0, 4}, 0.5, 30000.0},
      {"the highest rank", {0, 0, 3, 1, 0, 0, 0, 0, 0}, 1.0, 1000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = Quantile(c.buckets, kMsBounds, c.share);
    ASSERT_EQ(q.has_value(), c.expected.has_value());
    if (q) {
      EXPECT_DOUBLE_EQ(*q, *c.expected);
    }
  }
}

TEST(Rollup, CountedResultsMakeUptimeAndTheOthersStayApart) {
  Tally t;
  for (int i = 0; i < 144; ++i) {
    // Fails where i is 0, 24, 48, 72, 96 and 120, six times. Failures give no latency: the 100 ms
    // of i = 0 reaches no bucket, and the 138 successes, 101 to 243 ms, fill the second.
    t.Add(result(i % 24 != 0, 100 + i), RollupAs::kCounted);
  }
  for (int i = 0; i < 10; ++i) {
    t.Add(result(false, 5), RollupAs::kApart);
    // kNone leaves no trace: its 5 ms would otherwise show in the first latency bucket, which
    // stays empty.
    t.Add(result(true, 5), RollupAs::kNone);
  }
  // A measurement feeds ttft and speed but not probes, uptime or latency, so its 3000 ms appears
  // nowhere.
  t.Add(result(true, 3000, 412, 57.3F), RollupAs::kMeasured);
  t.Add(result(false, 3000, 9000, 1), RollupAs::kMeasured);  // a failed measurement: not at all
  t.Add(result(true, 3000, -1, 700), RollupAs::kMeasured);   // no time to the first token

  EXPECT_EQ(t.probes, 144);
  EXPECT_EQ(t.failures, 6);
  EXPECT_EQ(t.apart, 10);
  ASSERT_TRUE(t.Uptime());
  EXPECT_NEAR(*t.Uptime(), 138.0 / 144.0, 1e-12);
  // 100 ms falls in the first bucket (bounds are inclusive), 101..243 in the second.
  EXPECT_EQ(t.latency, (Buckets{0, 138, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.ttft, (Buckets{0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.speed, (Buckets{0, 0, 0, 0, 1, 0, 0, 0, 1}));

  Tally sum;
  sum.Add(t);
  sum.Add(t);
  EXPECT_EQ(sum.probes, 288);
  EXPECT_EQ(sum.latency.at(1), 276);
  // Without probes there is no uptime, not an uptime of 0.
  EXPECT_FALSE(Tally{}.Uptime());
}

TEST(Rollup, HoursAndUtcDays) {
  constexpr std::int64_t kNewYear = 1767225600;  // 2026-01-01T00:00:00Z
  struct Case {
    std::int64_t time, hour, day;
  };
  // Both round down: 5399 seconds into the day is 1:29:59, so its hour starts at 3600. One second
  // before the new year belongs to the last hour and day of the old one.
  for (const Case& c : std::vector<Case>{{kNewYear, kNewYear, kNewYear},
                                         {kNewYear + 5399, kNewYear + 3600, kNewYear},
                                         {kNewYear + 86399, kNewYear + 82800, kNewYear},
                                         {kNewYear - 1, kNewYear - 3600, kNewYear - 86400}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(tessavi::store::HourOf(c.time), c.hour);
    EXPECT_EQ(tessavi::store::DayOf(c.time), c.day);
  }
}

}  // namespace
