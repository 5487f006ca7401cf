// Results written to the store per second: COUNT results of CHANNELS channels (one probe a
// channel, one in twenty failing, one in fifty rate-limited, latencies spread over the buckets)
// added at once to a store opened as the service opens it, timed from the first Add() until the
// batched writer has written the last one (raw rows and both rollups, in batches of
// Store::kBatchRows).
//
//   tessavi-bench-store-write HOST PORT USER PASSWORD DATABASE COUNT CHANNELS [raw]
//
// With "raw" the rollups are left out (the raw rows alone, for comparison).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "store/store.h"

int main(int argc, char** argv) {
  using namespace tessavi;
  if (argc != 8 && argc != 9) {
    std::fputs(
        "usage: tessavi-bench-store-write HOST PORT USER PASSWORD DATABASE COUNT CHANNELS [raw]\n",
        stderr);
    return 2;
  }
  sql::Options where;
  where.host = argv[1];
  where.port = argv[2];
  where.user = argv[3];
  where.password = argv[4];
  where.database = argv[5];
  where.maxIdle = 2;
  where.maxOpen = 4;
  where.statementLogFd = -1;
  const long count = std::atol(argv[6]);
  const long channels = std::atol(argv[7]);

  store::Store::Options options;
  options.backlog = static_cast<std::size_t>(count);
  if (argc == 8) {
    options.rollupAs = [](const store::Record& r) {
      if (r.kind == "probe") {
        return r.className == "rate_limited" ? store::RollupAs::kApart : store::RollupAs::kCounted;
      }
      return store::RollupAs::kNone;
    };
  }
  auto opened = store::Store::Open(where, options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text.c_str());
    return 1;
  }
  store::Store& s = **opened;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto started = s.Start(store::Store::Listener{[](auto) {}, [](auto) {}, {}}, now);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    store::Record r;
    r.channelId = 1 + i % channels;
    r.time = now - (count - i) / channels * 300;  // one result per channel every 5 minutes
    r.kind = "probe";
    r.ok = i % 20 != 0;
    r.className = i % 50 == 1 ? "rate_limited" : r.ok ? "ok" : "upstream";
    r.milliseconds = 80 + (i * 37) % 6000;
    r.message = r.ok ? "" : "上游返回 502";
    s.Add(std::move(r));
  }
  while (s.Stats().written < static_cast<std::uint64_t>(count)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%ld %.3f %.0f\n", count, seconds, static_cast<double>(count) / seconds);
  s.Close();
  return 0;
}
