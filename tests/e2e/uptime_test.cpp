// Uptime over 24 hours, 7 and 30 days against the real binary and a private MariaDB: from rollups
// seeded into the store, from results the service itself wrote (the writer keeps the rollups),
// from the in-memory history without a store; one channel's uptime and daily bar beside the
// fleet's; and the purges of what is past its keeping.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_socket.h"
#include "eventually.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStore = "tessavi_store";
constexpr int kPort = 8081;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t hourOf(std::int64_t t) {
  return t - t % kHour;
}
std::int64_t dayOf(std::int64_t t) {
  return t - t % kDay;
}

// A relay with channels 1 to 3 whose upstream answers by key: sk-1 succeeds, sk-2 fails with 500,
// sk-3 meets a rate limit; the service on kPort, with a store unless `store` is false.
class Service {
 public:
  explicit Service(bool store, std::map<std::string, std::string> extra = {}) {
    db_.Start("relay");
    upstream_.OnRequest([](const testenv::RecordedRequest& r) {
      const std::string key = r.Header("Authorization").value_or("");
      if (key == "Bearer sk-2") {
        return testenv::Reply::Json(500, R"({"error":{"message":"upstream broke"}})");
      }
      if (key == "Bearer sk-3") {
        return testenv::Reply::Json(429, R"({"error":{"message":"slow down"}})");
      }
      return testenv::FakeUpstream::DefaultReply();
    });
    db_.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " SELECT seq, 1, CONCAT('sk-', seq), CONCAT('ch-', seq), 1, '{}', "
                    "'gpt-4o-mini' FROM seq_1_to_3",
                    upstream_.BaseUrl()));
    cookie_ = testenv::SignedInCookie(db_);
    env_ = db_.ServiceEnv();
    env_["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", kPort);
    env_["METRICS_TOKEN"] = "metrics-token-for-tests";
    if (store) {
      db_.Exec(
          fmt::format("CREATE DATABASE {0}; GRANT ALL ON {0}.* TO 'tessavi'@'127.0.0.1'", kStore));
      env_["STORE_DB"] = kStore;
      testenv::ServerProcess init;
      init.Start(env_, {"--init-store"});
      EXPECT_EQ(init.WaitForExit(60s), 0) << init.Stdout() << init.Stderr();
    }
    for (const auto& [k, v] : extra) {
      env_[k] = v;
    }
  }
  void Start() {
    server_.Start(env_);
    ASSERT_TRUE(testenv::Eventually(
        [] {
          try {
            testenv::ClientSocket probe(kPort);
            return true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        30s))
        << server_.Stderr();
  }
  testenv::PrivateMariaDb& Db() { return db_; }
  std::string Get(const std::string& target) {
    testenv::HttpRequest r;
    r.target = target;
    r.headers = {{"Cookie", cookie_}};
    return testenv::Send(r, kPort).body;
  }
  std::string Metrics() {
    testenv::HttpRequest r;
    r.target = "/metrics";
    r.headers = {{"Authorization", "Bearer metrics-token-for-tests"}};
    return testenv::Send(r, kPort).body;
  }
  void Probe(int channel, int times) {
    for (int i = 0; i < times; ++i) {
      Get(fmt::format("/api/channel/{}/test", channel));
    }
  }
  std::string Stderr() { return server_.Stderr(); }
  std::string Store(const std::string& query) {
    return db_.Scalar(fmt::format(fmt::runtime(query), kStore)).value_or("NULL");
  }

 private:
  testenv::PrivateMariaDb db_;
  testenv::FakeUpstream upstream_;
  std::string cookie_;
  std::map<std::string, std::string> env_;
  testenv::ServerProcess server_;
};

// The rollup columns of a row: counts, then the latency, time-to-first-token and speed buckets.
std::string rollupRow(std::int64_t channel, std::int64_t start, int probes, int failures, int apart,
                      const std::vector<int>& latency, const std::vector<int>& ttft = {},
                      const std::vector<int>& speed = {}) {
  std::string row = fmt::format("({}, {}, {}, {}, {}", channel, start, probes, failures, apart);
  for (const auto* h : {&latency, &ttft, &speed}) {
    for (std::size_t i = 0; i < 9; ++i) {
      row += fmt::format(", {}", i < h->size() ? h->at(i) : 0);
    }
  }
  return row + ")";
}

std::string rollupInsert(const char* table, const std::vector<std::string>& rows) {
  std::string columns = "channel_id, start, probes, failures, apart";
  for (const char* prefix : {"lat_", "ttft_", "tps_"}) {
    for (int i = 0; i < 9; ++i) {
      columns += fmt::format(", {}{}", prefix, i);
    }
  }
  return fmt::format("INSERT INTO {}.{} ({}) VALUES {}", kStore, table, columns,
                     fmt::join(rows, ", "));
}

TEST(Uptime, EachWindowAddsUpItsRollupsAndTheGaugeShowsTheDay) {
  Service service(/*store=*/true);
  // Read at one moment; an hour or a day that turns while the test runs is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t now = unixNow();
    service.Db().Exec(
        fmt::format("DELETE FROM {0}.rollup_hourly; DELETE FROM {0}.rollup_daily", kStore));
    // Channel 1 over the last 24 hours: 6 counted probes an hour, one failure in 6 of the hours
    // (144 probes, 6 failures), 2 rate-limited ones an hour, successes at 100-250 and 250-500 ms
    // (84 and 54 of them), and two measurements. The hour before is outside the window.
    std::vector<std::string> hourly;
    for (int k = 0; k < 24; ++k) {
      const bool failed = k % 4 == 0;
      hourly.push_back(rollupRow(1, hourOf(now) - k * kHour, 6, failed ? 1 : 0, 2,
                                 failed ? std::vector<int>{0, 5} : std::vector<int>{0, 3, 3},
                                 k == 0 ? std::vector<int>{0, 0, 0, 2} : std::vector<int>{},
                                 k == 0 ? std::vector<int>{0, 0, 0, 0, 2} : std::vector<int>{}));
    }
    hourly.push_back(rollupRow(1, hourOf(now) - 24 * kHour, 100, 100, 0, {}));
    // Channel 2: only rate limits.
    hourly.push_back(rollupRow(2, hourOf(now), 0, 0, 5, {}));
    service.Db().Exec(rollupInsert("rollup_hourly", hourly));
    // The days: today holds what the hours hold; ten days ago every probe failed; thirty days
    // ago is outside every window.
    service.Db().Exec(rollupInsert(
        "rollup_daily",
        {rollupRow(1, dayOf(now), 144, 6, 48, {0, 84, 54}, {0, 0, 0, 2}, {0, 0, 0, 0, 2}),
         rollupRow(1, dayOf(now) - 10 * kDay, 56, 56, 0, {}),
         rollupRow(1, dayOf(now) - 30 * kDay, 1000, 1000, 0, {}),
         rollupRow(2, dayOf(now), 0, 0, 5, {})}));
    if (attempt == 0) {
      service.Start();
    }

    // p50: rank 69 of 138 in the 100-250 bucket of 84: 100 + 150 * 69/84 = 223.2; p95: rank
    // 131.1, the 47.1th of 54 in 250-500: 468.1. Time to the first token: 500 + 500 * 1/2;
    // speed: 40 + 40 * 1/2.
    const std::string rateLimitedOnly =
        R"("2":{"p50_ms":null,"p95_ms":null,"rate_limited":5,"results":0,)"
        R"("tokens_per_second_p50":null,"ttft_p50_ms":null,"uptime":null})";
    struct Case {
      std::string window;
      std::string expected;
    };
    const std::vector<Case> cases{
        {"24h",
         R"({"data":{"channels":{"1":{"p50_ms":223,"p95_ms":468,"rate_limited":48,"results":144,)"
         R"("tokens_per_second_p50":60,"ttft_p50_ms":750,"uptime":0.9583},)" +
             rateLimitedOnly + R"(},"source":"store","window":"24h"},"success":true})"},
        {"7d",
         R"({"data":{"channels":{"1":{"p50_ms":223,"p95_ms":468,"rate_limited":48,"results":144,)"
         R"("tokens_per_second_p50":60,"ttft_p50_ms":750,"uptime":0.9583},)" +
             rateLimitedOnly + R"(},"source":"store","window":"7d"},"success":true})"},
        {"30d",
         R"({"data":{"channels":{"1":{"p50_ms":223,"p95_ms":468,"rate_limited":48,"results":200,)"
         R"("tokens_per_second_p50":60,"ttft_p50_ms":750,"uptime":0.69},)" +
             rateLimitedOnly + R"(},"source":"store","window":"30d"},"success":true})"},
    };
    std::vector<std::string> seen;
    for (const Case& c : cases) {
      seen.push_back(service.Get("/api/channels/uptime?window=" + c.window));
    }
    if (dayOf(unixNow()) != dayOf(now) || hourOf(unixNow()) != hourOf(now)) {
      continue;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].window);
      EXPECT_EQ(seen[i], cases[i].expected);
    }
    break;
  }

  for (const char* window : {"1d", "24H", "30", "7d,30d", "all"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(service.Get(fmt::format("/api/channels/uptime?window={}", window)),
              R"({"message":"无效的参数","success":false})");
  }
  // The gauge of channel 1; channel 2 counted no probe and has none.
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        return service.Metrics().find(
                   "tessavi_channel_uptime_ratio{id=\"1\",window=\"24h\"} 0.958333") !=
               std::string::npos;
      },
      20s))
      << service.Metrics();
  EXPECT_EQ(service.Metrics().find("tessavi_channel_uptime_ratio{id=\"2\""), std::string::npos);
}

TEST(Uptime, TheWriterRollsUpWhatTheServiceProbed) {
  Service service(/*store=*/true);
  service.Start();
  service.Probe(1, 3);
  service.Probe(2, 2);
  service.Probe(3, 2);
  ASSERT_TRUE(testenv::Eventually(
      [&] { return service.Store("SELECT COUNT(*) FROM {}.probe_results") == "7"; }, 20s))
      << service.Stderr();
  // Per channel: probes, failures, apart, successes in buckets; the hour's row and the day's
  // agree.
  for (const char* table : {"rollup_hourly", "rollup_daily"}) {
    SCOPED_TRACE(table);
    auto rows = service.Db().Query(
        fmt::format("SELECT channel_id, probes, failures, apart, lat_0 + lat_1 + lat_2 + lat_3 + "
                    "lat_4 + lat_5 + lat_6 + lat_7 + lat_8 FROM {}.{} ORDER BY channel_id",
                    kStore, table));
    std::vector<std::string> seen;
    for (const auto& row : rows) {
      std::vector<std::string> cells;
      for (const auto& cell : row) {
        cells.push_back(cell.value_or("NULL"));
      }
      seen.push_back(fmt::format("{}", fmt::join(cells, " ")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 3 0 0 3", "2 2 2 0 0", "3 0 0 2 0"}));
  }
  const std::string answer = service.Get("/api/channels/uptime?window=24h");
  for (const char* part :
       {R"("rate_limited":0,"results":3,)", R"("uptime":1},"2":{"p50_ms":null,"p95_ms":null,)",
        R"("rate_limited":0,"results":2,"tokens_per_second_p50":null,"ttft_p50_ms":null,)"
        R"("uptime":0},"3":{)",
        R"("rate_limited":2,"results":0,)", R"("source":"store")"}) {
    EXPECT_NE(answer.find(part), std::string::npos) << part << "\n" << answer;
  }
}

TEST(Uptime, WithoutAStoreTheAnswerCoversWhatMemoryHolds) {
  Service service(/*store=*/false);
  service.Start();
  service.Probe(1, 2);
  service.Probe(2, 1);
  service.Probe(3, 1);
  for (const char* window : {"24h", "7d", "30d"}) {
    SCOPED_TRACE(window);
    const std::string answer = service.Get(fmt::format("/api/channels/uptime?window={}", window));
    for (const std::string& part :
         {std::string(R"("rate_limited":0,"results":2,"tokens_per_second_p50":null,)"
                      R"("ttft_p50_ms":null,"uptime":1},"2":{"p50_ms":null,"p95_ms":null,)"
                      R"("rate_limited":0,"results":1,"tokens_per_second_p50":null,)"
                      R"("ttft_p50_ms":null,"uptime":0},"3":{"p50_ms":null,"p95_ms":null,)"
                      R"("rate_limited":1,"results":0,"tokens_per_second_p50":null,)"
                      R"("ttft_p50_ms":null,"uptime":null}},"source":"memory","window":")") +
          window + R"("},"success":true})"}) {
      EXPECT_NE(answer.find(part), std::string::npos) << answer;
    }
  }
  // Without a store there is no gauge.
  EXPECT_EQ(service.Metrics().find("tessavi_channel_uptime_ratio"), std::string::npos);
}

TEST(Uptime, PurgesDeleteWhatIsPastItsKeepingAndNothingElse) {
  Service service(/*store=*/true, {{"STORE_RETENTION", "2h"}, {"TEST_STORE_PURGE_EVERY", "1s"}});
  const std::int64_t now = unixNow();
  // Results 3 hours old go, 10 minutes old stay; hourly rollups 9 days old go, 7 days old stay;
  // daily ones and events 401 days old go, 399 days old stay; revocations past their expiry go.
  std::vector<std::string> results;
  for (std::int64_t age :
       std::vector<std::int64_t>{3 * kHour, 3 * kHour + 1, 5 * kHour, 600, 601}) {
    results.push_back(
        fmt::format("('0000000000000000', 1, {}, 'probe', 'ok', 1, 100, NULL, "
                    "NULL, '')",
                    now - age));
  }
  service.Db().Exec(
      fmt::format("INSERT INTO {}.probe_results (origin, channel_id, time, kind, class, ok, ms, "
                  "ttft_ms, tokens_per_second, message) VALUES {}",
                  kStore, fmt::join(results, ", ")));
  service.Db().Exec(
      rollupInsert("rollup_hourly", {rollupRow(1, hourOf(now) - 9 * kDay, 1, 0, 0, {1}),
                                     rollupRow(1, hourOf(now) - 7 * kDay, 1, 0, 0, {1})}));
  service.Db().Exec(
      rollupInsert("rollup_daily", {rollupRow(1, dayOf(now) - 401 * kDay, 1, 0, 0, {1}),
                                    rollupRow(1, dayOf(now) - 399 * kDay, 1, 0, 0, {1})}));
  service.Db().Exec(fmt::format(
      "INSERT INTO {}.revocations (signature, issued, expires) VALUES ('gone', {}, {}), "
      "('kept', {}, {})",
      kStore, now - 7200, now - 10, now - 60, now + 3600));
  service.Db().Exec(fmt::format(
      "INSERT INTO {}.events (origin, time, type, channel_id, channel_name, old_status, "
      "new_status, who, user_id, user_name, why, class, message) VALUES "
      "('0000000000000000', {}, 'status_changed', 1, 'ch-1', 1, 2, 'operator', 1, 'op', 'old', "
      "'', ''), "
      "('0000000000000000', {}, 'status_changed', 1, 'ch-1', 2, 1, 'operator', 1, 'op', 'kept', "
      "'', '')",
      kStore, now - 401 * kDay, now - 399 * kDay));
  service.Start();

  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return service.Store("SELECT COUNT(*) FROM {}.probe_results") == "2" &&
               service.Store("SELECT COUNT(*) FROM {}.rollup_hourly") == "1" &&
               service.Store("SELECT COUNT(*) FROM {}.rollup_daily") == "1" &&
               service.Store("SELECT COUNT(*) FROM {}.revocations") == "1" &&
               service.Store("SELECT COUNT(*) FROM {}.events") == "1";
      },
      30s))
      << service.Stderr();
  EXPECT_EQ(service.Store("SELECT GROUP_CONCAT(time ORDER BY time) FROM {}.probe_results"),
            fmt::format("{},{}", now - 601, now - 600));
  EXPECT_EQ(service.Store("SELECT start FROM {}.rollup_hourly"),
            std::to_string(hourOf(now) - 7 * kDay));
  EXPECT_EQ(service.Store("SELECT start FROM {}.rollup_daily"),
            std::to_string(dayOf(now) - 399 * kDay));
  EXPECT_EQ(service.Store("SELECT GROUP_CONCAT(signature) FROM {}.revocations"), "kept");
  EXPECT_EQ(service.Store("SELECT GROUP_CONCAT(why) FROM {}.events"), "kept");
  EXPECT_NE(service.Stderr().find("存储库已清理过期事件 1 条"), std::string::npos)
      << service.Stderr();
  EXPECT_NE(service.Stderr().find(
                "存储库已清理过期数据：结果 3 条、小时汇总 1 条、日汇总 1 条、撤销记录 1 条"),
            std::string::npos)
      << service.Stderr();
}

// The flat object that follows `"key":` in `text` (figures hold no nested object), or "".
std::string objectAfter(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":{");
  if (at == std::string::npos) {
    return "";
  }
  const auto begin = text.find('{', at);
  return text.substr(begin, text.find('}', begin) - begin + 1);
}

// One channel's days as "results/uptime" from the oldest to today.
std::vector<std::string> daysOf(const std::string& answer) {
  std::vector<std::string> days;
  for (auto at = answer.find("{\"rate_limited\""); at != std::string::npos;
       at = answer.find("{\"rate_limited\"", at + 1)) {
    const std::string day = answer.substr(at, answer.find('}', at) - at);
    const auto results = day.find("\"results\":") + 10;
    const auto uptime = day.find("\"uptime\":") + 9;
    days.push_back(day.substr(results, day.find(',', results) - results) + "/" +
                   day.substr(uptime));
  }
  return days;
}

TEST(Uptime, OneChannelsViewReadsItsOwnRollupsDayByDayAndAgreesWithTheFleets) {
  Service service(/*store=*/true);
  service.Start();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t now = unixNow();
    service.Db().Exec(
        fmt::format("DELETE FROM {0}.rollup_hourly; DELETE FROM {0}.rollup_daily", kStore));
    // Channel 1: two hours of today, and days today (144, 6 failed), 3 days ago (10, half
    // failed), 10 days ago (all 56 failed) and 30 days ago (outside). Channel 2 beside it on
    // every one of those periods, to be left out.
    service.Db().Exec(rollupInsert(
        "rollup_hourly", {rollupRow(1, hourOf(now), 6, 1, 2, {0, 5}, {0, 0, 0, 2}, {0, 0, 0, 0, 2}),
                          rollupRow(1, hourOf(now) - 5 * kHour, 6, 0, 0, {0, 3, 3}),
                          rollupRow(2, hourOf(now), 9, 9, 0, {})}));
    std::vector<std::string> daily{
        rollupRow(1, dayOf(now), 144, 6, 48, {0, 84, 54}, {0, 0, 0, 2}, {0, 0, 0, 0, 2}),
        rollupRow(1, dayOf(now) - 3 * kDay, 10, 5, 0, {0, 0, 5}),
        rollupRow(1, dayOf(now) - 10 * kDay, 56, 56, 0, {}),
        rollupRow(1, dayOf(now) - 30 * kDay, 1000, 1000, 0, {})};
    for (std::int64_t age : {0, 3, 10, 30}) {
      daily.push_back(rollupRow(2, dayOf(now) - age * kDay, 7, 1, 0, {6}));
    }
    service.Db().Exec(rollupInsert("rollup_daily", daily));

    const std::string answer = service.Get("/api/channel/1/uptime");
    std::vector<std::string> fleet;
    for (const char* window : {"24h", "7d", "30d"}) {
      fleet.push_back(service.Get(fmt::format("/api/channels/uptime?window={}", window)));
    }
    if (dayOf(unixNow()) != dayOf(now) || hourOf(unixNow()) != hourOf(now)) {
      continue;
    }
    std::vector<std::string> expected(30, "0/null");
    expected[29] = "144/0.9583";
    expected[26] = "10/0.5";
    expected[19] = "56/0";
    EXPECT_EQ(daysOf(answer), expected) << answer;
    EXPECT_NE(answer.find(fmt::format(R"("start":{},)", dayOf(now) - 29 * kDay)), std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"("source":"store")"), std::string::npos) << answer;
    // Each window as the fleet's route gives it for this channel.
    const std::vector<std::string> windows{"24h", "7d", "30d"};
    for (std::size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE(windows[i]);
      const std::string own = objectAfter(answer, windows[i]);
      EXPECT_EQ(own, objectAfter(fleet[i], "1")) << answer << "\n" << fleet[i];
    }
    EXPECT_NE(objectAfter(answer, "24h").find(R"("results":12,)"), std::string::npos) << answer;
    EXPECT_NE(objectAfter(answer, "7d").find(R"("results":154,)"), std::string::npos) << answer;
    EXPECT_NE(objectAfter(answer, "30d").find(R"("results":210,)"), std::string::npos) << answer;
    break;
  }
  // Read by the key's points, one per period, whatever the number of channels.
  const auto plan = service.Db().Query(fmt::format(
      "EXPLAIN SELECT * FROM {}.rollup_daily WHERE start IN (1, 2, 3) AND channel_id = 1", kStore));
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0][3].value_or(""), "range");
  EXPECT_EQ(plan[0][5].value_or(""), "PRIMARY");
}

TEST(Uptime, WithoutAStoreOneChannelsViewShowsWhatMemoryHolds) {
  Service service(/*store=*/false);
  service.Start();
  service.Probe(1, 2);
  service.Probe(2, 1);
  service.Probe(3, 1);

  const std::string one = service.Get("/api/channel/1/uptime");
  std::vector<std::string> expected(30, "0/null");
  expected[29] = "2/1";
  EXPECT_EQ(daysOf(one), expected) << one;
  EXPECT_NE(one.find(R"("source":"memory")"), std::string::npos) << one;
  const std::string fleet = service.Get("/api/channels/uptime?window=24h");
  EXPECT_EQ(objectAfter(one, "24h"), objectAfter(fleet, "1")) << one << "\n" << fleet;
  // A rate limit is counted apart, not as a failure.
  const std::string limited = service.Get("/api/channel/3/uptime");
  EXPECT_NE(objectAfter(limited, "30d").find(R"("rate_limited":1,"results":0,)"), std::string::npos)
      << limited;

  // The channel's results as the fleet's history holds them, and nothing of the others.
  const std::string history = service.Get("/api/channel/2/history");
  EXPECT_TRUE(history.starts_with(R"({"data":[[)")) << history;
  EXPECT_NE(history.find(R"(,0,)"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("upstream","probe",null,null]],"success":true})"), std::string::npos)
      << history;
  EXPECT_NE(service.Get("/api/channels/history").find(history.substr(8, history.size() - 24)),
            std::string::npos);
  EXPECT_EQ(service.Get("/api/channel/9/history"), R"({"data":[],"success":true})");

  for (const char* target : {"/api/channel/x/uptime", "/api/channel/1.5/history"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(service.Get(target), R"({"message":"无效的渠道ID","success":false})");
  }
}

}  // namespace
