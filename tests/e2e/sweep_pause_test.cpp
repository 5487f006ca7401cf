// The sweeps' maintenance pause against the real binary, a private MariaDB and a fake upstream:
// two instances on one store (a pause set on one holds the other's sweeps, which still probe and
// record; the status changes come back once it ends), the durations refused, and the routes
// without a store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventually.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;

// Each test gets fresh fixtures, starts server processes through them and judges the result over
// HTTP, in the servers' stderr and by SQL on the database. Tests with a store run initStore before
// start, since both use the first port and the store must be set up before an instance opens it.
// The failing_ flag links the test body to the fake upstream: while it is false all six channels
// answer well, so a test picks the moment failures begin. Effects that reach an instance through a
// later sweep or the shared store are polled with a time limit; effects of the answered request
// itself are read straight away.
constexpr const char* kStore = "tessavi_pause_store";
constexpr int kFirstPort = 8081;
constexpr int kSecondPort = 8082;

testenv::HttpResponse call(int port, std::string method, std::string target, std::string cookie,
                           std::optional<std::string> body = std::nullopt,
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
  // An empty cookie still sends a Cookie header, just without a session in it. The extra headers
  // are added after the two standard ones.
  testenv::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = {{"Cookie", std::move(cookie)}, {"Content-Type", "application/json"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return testenv::Send(r, port);
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Six channels of one model on the fake upstream: channel 1's key is refused (a failure that
// disables at once) and channel 2's upstream answers 500 (two in a row disable) once `failing`
// is set; the others answer well.
class PauseFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Start("relay");
    // MariaDB accepts a grant on a database that does not exist yet, so this can come before
    // --init-store runs.
    db_.Exec(fmt::format("GRANT ALL ON {}.* TO 'tessavi'@'127.0.0.1'", kStore));
    // seq_1_to_6 is MariaDB's built-in sequence table, one row per number: row 3 becomes key sk-3,
    // name ch-3, status 1. With six channels on one model, losing channels 1 and 2 never takes the
    // model's last one, which a sweep would keep enabled.
    db_.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " SELECT seq, 1, CONCAT('sk-', seq), CONCAT('ch-', seq), 1, '{}', "
                    "'gpt-4o-mini' FROM seq_1_to_6",
                    upstream_.BaseUrl()));
    upstream_.OnRequest([this](const testenv::RecordedRequest& r) {
      const std::string key = r.Header("Authorization").value_or("");
      if (failing_.load() && key == "Bearer sk-1") {
        return testenv::Reply::Json(
            401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})");
      }
      if (failing_.load() && key == "Bearer sk-2") {
        return testenv::Reply::Json(500, R"({"error":"upstream down"})");
      }
      return testenv::FakeUpstream::DefaultReply();
    });
    cookie_ = testenv::SignedInCookie(db_);
  }

  std::map<std::string, std::string> env(int port, bool store, bool sweeps) const {
    auto e = db_.ServiceEnv();
    if (store) {
      e["STORE_DB"] = kStore;
    }
    // Without these settings an instance serves the API but is given no sweep interval, so only
    // the instance started with them competes for the sweep lock.
    if (sweeps) {
      e["SWEEP_INTERVAL"] = "1s";
      e["SWEEP_DISABLE_AFTER"] = "2";
    }
    e["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", port);
    return e;
  }
  testenv::ServerProcess& start(int port, bool store, bool sweeps) {
    // One server per port: starting a port again destroys the earlier process object first. The
    // returned reference stays good while other ports are added, as the map holds pointers.
    auto& server = servers_[port];
    server = std::make_unique<testenv::ServerProcess>();
    server->Start(env(port, store, sweeps));
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions returning
    // void.
    EXPECT_TRUE(testenv::Eventually(
        [&] {
          // A send that throws while the server is still coming up counts as not ready, so the
          // poll goes on.
          try {
            testenv::HttpRequest r;
            r.target = "/healthz";
            return testenv::Send(r, port).status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        30s))
        << server->Stderr();
    return *server;
  }
  void initStore() {
    testenv::ServerProcess init;
    init.Start(env(kFirstPort, true, false), {"--init-store"});
    ASSERT_EQ(init.WaitForExit(60s), 0) << init.Stdout() << init.Stderr();
  }
  std::string status(int channel) {
    // A missing row gives "?", which matches no status and so fails the comparison with a readable
    // value.
    return db_.Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", channel))
        .value_or("?");
  }
  std::string storeScalar(const std::string& query) {
    // The query is no compile-time constant, hence fmt::runtime. Its {} becomes the store's name,
    // so any other brace in a query must be doubled.
    return db_.Scalar(fmt::format(fmt::runtime(query), kStore)).value_or("none");
  }

  testenv::PrivateMariaDb db_;
  testenv::FakeUpstream upstream_;
  // Atomic because the test body sets it while the upstream's handler reads it.
  std::atomic<bool> failing_{false};
  std::string cookie_;
  // Declared last and so destroyed first, before the database and upstream the servers talk to.
  std::map<int, std::unique_ptr<testenv::ServerProcess>> servers_;
};

TEST_F(PauseFleet, APauseOnOneInstanceHoldsTheOthersSweepsUntilItEnds) {
  initStore();
  start(kFirstPort, true, false);  // asked by the operator, sweeps nothing
  auto& sweeper = start(kSecondPort, true, true);
  // The pause must meet an instance that is really sweeping, so wait for its log line saying it
  // holds the channel sweep lock.
  ASSERT_TRUE(sweeper.WaitForStderr("已取得渠道扫描锁", 30s)) << sweeper.Stderr();

  // 30 minutes are stored as until - since = 30 * 60 = 1800 seconds.
  auto paused = call(kFirstPort, "PUT", "/api/sweeps/pause", cookie_, R"({"minutes":30})");
  EXPECT_EQ(paused.status, 200) << paused.raw;
  EXPECT_TRUE(has(paused.body, R"("message":"已暂停扫描的自动状态变更 30 分钟","success":true)"))
      << paused.body;
  EXPECT_TRUE(has(paused.body, R"("paused":true,"since":)")) << paused.body;
  EXPECT_TRUE(has(paused.body, R"("user_name":"operator")")) << paused.body;
  // Written before the answer.
  EXPECT_EQ(storeScalar("SELECT CONCAT(until - since, ' ', user_name) FROM {}.sweep_pause"),
            "1800 operator");

  // The sweeping instance sees it, then meets failures that would change two statuses.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return has(call(kSecondPort, "GET", "/api/sweeps/pause", cookie_).body, R"("paused":true)");
      },
      20s));
  // Set only after the second instance reports the pause; earlier, a sweep could disable channel 1
  // on its first 401.
  failing_ = true;
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        // One snapshot serves both searches, and the second starts at first + 1 to find a later
        // occurrence. The count stays at 1 because channel 2's failures are not added up during
        // the pause and never reach two.
        const std::string err = sweeper.Stderr();
        // Two paused sweeps that saw channel 1 refused.
        auto first = err.find("暂缓 1 项自动变更（禁用 1 个，启用 0 个）");
        return first != std::string::npos && err.find("暂缓 1 项自动变更（禁用 1 个，启用 0 个）",
                                                      first + 1) != std::string::npos;
      },
      30s))
      << sweeper.Stderr();
  // Checked in two pieces, since the end time between them differs from run to run.
  EXPECT_TRUE(has(sweeper.Stderr(), "渠道扫描处于维护暂停中（至 ")) << sweeper.Stderr();
  EXPECT_TRUE(has(sweeper.Stderr(), "，由 operator 暂停）：未改变任何渠道状态"))
      << sweeper.Stderr();
  EXPECT_EQ(status(1), "1");
  EXPECT_EQ(status(2), "1");
  // The probes were recorded as always; what the paused sweeps saw counts for nothing.
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        return storeScalar(
                   "SELECT COUNT(*) FROM {}.probe_results "
                   "WHERE channel_id = 2 AND ok = 0") != "0";
      },
      20s));
  // A remembered failure here would let channel 2 be disabled after a single sweep once the pause
  // ends.
  EXPECT_EQ(storeScalar("SELECT COUNT(*) FROM {}.sweep_memory WHERE channel_id = 2"), "0");
  // Status changes by hand still go through.
  EXPECT_TRUE(has(call(kFirstPort, "PUT", "/api/channel/6/status", cookie_, R"({"status":2})").body,
                  R"("success":true)"));
  EXPECT_EQ(status(6), "2");

  // Ended on the other instance: the sweeps change statuses again.
  auto resumed = call(kSecondPort, "DELETE", "/api/sweeps/pause", cookie_);
  EXPECT_EQ(resumed.status, 200) << resumed.raw;
  EXPECT_TRUE(has(resumed.body, R"("message":"已结束维护暂停，扫描恢复自动状态变更")"))
      << resumed.body;
  EXPECT_TRUE(has(resumed.body, R"("paused":false,"since":null,"until":null)")) << resumed.body;
  EXPECT_EQ(storeScalar("SELECT COUNT(*) FROM {}.sweep_pause"), "0");
  // failing_ is still set. Channel 1 can go at the first sweep, while channel 2 needs two new
  // failures in a row; 3 is the status the sweeps give, unlike the 2 set by hand on channel 6.
  EXPECT_TRUE(testenv::Eventually([&] { return status(1) == "3" && status(2) == "3"; }, 30s))
      << status(1) << " " << status(2) << "\n"
      << sweeper.Stderr();
  EXPECT_EQ(status(3), "1");
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        // The pause was ended through the other port, so this instance may take a moment to
        // notice.
        return has(call(kFirstPort, "GET", "/api/sweeps/pause", cookie_).body, R"("paused":false)");
      },
      20s));
  // Ending it again finds none.
  EXPECT_TRUE(has(call(kFirstPort, "DELETE", "/api/sweeps/pause", cookie_).body,
                  R"("message":"当前没有维护暂停","success":true)"));

  // The event log names who paused and who resumed, on both instances.
  for (int port : {kFirstPort, kSecondPort}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(testenv::Eventually(
        [&] {
          const std::string events = call(port, "GET", "/api/events", cookie_).body;
          return has(events,
                     R"("type":"sweeps_paused","user_id":1,"user_name":"operator","who":"operator","why":"PUT /api/sweeps/pause")") &&
                 has(events,
                     R"("type":"sweeps_resumed","user_id":1,"user_name":"operator","who":"operator","why":"DELETE /api/sweeps/pause")");
        },
        20s))
        << call(port, "GET", "/api/events", cookie_).body;
  }
  // One pause and one resume: the second DELETE, which found no pause, logged nothing.
  EXPECT_EQ(storeScalar("SELECT COUNT(*) FROM {}.events WHERE type LIKE 'sweeps_%'"), "2");
}

TEST_F(PauseFleet, DurationsOutsideAMinuteToSevenDaysAreRefused) {
  initStore();
  start(kFirstPort, true, false);
  for (const char* body :
       {"", "{}", R"({"minutes":0})", R"({"minutes":-5})", R"({"minutes":10081})",
        R"({"minutes":1.5})", R"({"minutes":"30"})", R"({"hours":1})", "[30]"}) {
    SCOPED_TRACE(body);
    // The first case sends a body that is present but empty, not an absent one.
    auto r = call(kFirstPort, "PUT", "/api/sweeps/pause", cookie_, std::string(body));
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(
        r.body,
        R"({"message":"暂停时长无效：须为 {\"minutes\":N}，N 是 1 到 10080 之间的整数分钟（最长 7 天）","success":false})");
  }
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(storeScalar("SELECT COUNT(*) FROM {}.sweep_pause"), "0");
  // The upper bound itself is accepted: 7 * 24 * 60 = 10080 minutes, or 604800 seconds, while
  // 10081 above was refused.
  auto longest = call(kFirstPort, "PUT", "/api/sweeps/pause", cookie_, R"({"minutes":10080})");
  EXPECT_EQ(longest.status, 200) << longest.raw;
  EXPECT_EQ(storeScalar("SELECT until - since FROM {}.sweep_pause"), "604800");
}

TEST_F(PauseFleet, WithoutAStoreEveryPauseRouteSaysItNeedsOne) {
  start(kFirstPort, false, false);
  const std::string needs =
      R"({"message":"维护暂停需要存储库：请设置 STORE_DB（并运行 tessavi --init-store），让所有实例共享暂停状态","success":false})";
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool signedIn;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Empty means the body is not compared, as for the redirects.
    std::string answer;
  } cases[] = {
      {"GET", std::nullopt, true, {}, 409, needs},
      {"PUT", R"({"minutes":30})", true, {}, 409, needs},
      {"DELETE", std::nullopt, true, {}, 409, needs},
      // The access gate and the cross-site rule come first.
      {"PUT", R"({"minutes":30})", false, {}, 302, ""},
      {"DELETE", std::nullopt, false, {}, 302, ""},
      {"PUT",
       R"({"minutes":30})",
       true,
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       R"({"message":"拒绝跨站请求","success":false})"},
  };
  for (const Case& c : cases) {
    // The header count tells the two signed-in PUT cases apart.
    SCOPED_TRACE(fmt::format("{} signed in {} {}", c.method, c.signedIn, c.headers.size()));
    auto r = call(kFirstPort, c.method, "/api/sweeps/pause", c.signedIn ? cookie_ : "", c.body,
                  c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

}  // namespace
