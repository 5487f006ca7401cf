#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessavi::metrics {
namespace {

// Observations made on many threads (each on a shard of its own) are added up into one series
// per label set, buckets cumulative, whatever thread saw them.
TEST(Histograms, AddsUpWhatEveryThreadObserved) {
  Histograms h({"route", "status"}, {0.1, 1});
  constexpr int kThreads = 12;  // some may share a shard
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      // Views of a buffer that changes: the series must keep its own copy of the values.
      std::string route = "/a";
      for (int i = 0; i < kEach; ++i) {
        const std::array<std::string_view, 2> ok{route, "200"};
        h.Observe(ok, 0.05);
        if (t % 2 == 0) {
          const std::array<std::string_view, 2> slow{route, "500"};
          h.Observe(slow, 2);
        }
      }
      route = "/z";
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  Exposition out;
  h.Write(out, "x_seconds", "X.", "x_total", "Xs.");
  const std::string& text = out.Text();
  for (std::string_view line : {
           R"(x_total{route="/a",status="200"} 12000)",
           R"(x_total{route="/a",status="500"} 6000)",
           R"(x_seconds_bucket{route="/a",status="200",le="0.1"} 12000)",
           R"(x_seconds_bucket{route="/a",status="500",le="1"} 0)",
           R"(x_seconds_bucket{route="/a",status="500",le="+Inf"} 6000)",
           R"(x_seconds_sum{route="/a",status="500"} 12000)",
       }) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("/z"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessavi::metrics
