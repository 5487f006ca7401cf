// Sweeps that measure (SWEEP_PROBE=stream): the real binary with one-second sweeps against a
// private MariaDB and scripted streams of a fake upstream on loopback. A streaming channel's
// sweeps enter the history as measurements and never touch its row; a revoked key found by a
// measurement is disabled like one found by the probe; the measurement's rate-limit headers
// reach /metrics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "eventually.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::Reply;

TEST(SweepStream, SweepsMeasureRecordAsSpeedAndDisableByTheMeasurementsClass) {
  testenv::FakeUpstream upstream;
  upstream.OnRequest([](const testenv::RecordedRequest& r) {
    if (r.Header("Authorization") == "Bearer sk-revoked") {
      return Reply::Json(401, R"({"error":{"code":"invalid_api_key","message":"bad key"}})");
    }
    testenv::StreamScript script;
    script.chunks = 20;
    script.chunksPerSecond = 200;
    script.usage = 20;
    Reply reply = Reply::Stream(script);
    reply.headers.emplace_back("x-ratelimit-remaining-requests", "4999");
    return reply;
  });
  testenv::PrivateMariaDb db;
  db.Start();
  db.Exec(fmt::format(
      "INSERT INTO channels (id, type, `key`, name, status, base_url, models, response_time,"
      " test_time) VALUES (1, 1, 'sk-fine', 'streams', 1, '{0}', 'a,b', 777, 888),"
      " (2, 1, 'sk-revoked', 'revoked', 1, '{0}', 'a,b', 0, 0)",
      upstream.BaseUrl()));
  const std::string cookie = testenv::SignedInCookie(db);
  auto env = db.ServiceEnv();
  env["SWEEP_INTERVAL"] = "1s";
  env["SWEEP_PROBE"] = "stream";
  env["SWEEP_DISABLE_AFTER"] = "3";
  env["METRICS_TOKEN"] = "sweep-stream-metrics-token";
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  // The revoked key is an auth failure, which disables at once, whatever measured it.
  EXPECT_TRUE(testenv::Eventually(
      [&] { return db.Scalar("SELECT status FROM channels WHERE id = 2") == "3"; }, 30s))
      << server.Stderr().substr(0, 4000);
  // Every sweep request was a streaming one.
  for (const auto& r : upstream.Requests()) {
    EXPECT_NE(r.body.find(R"("stream":true)"), std::string::npos) << r.body;
  }
  // The streaming channel's results are measurements with their figures.
  std::string history;
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        history = testenv::Get("/api/channels/history", {{"Cookie", cookie}}).body;
        return history.find(R"(,1,)") != std::string::npos &&
               history.find(R"("","ok","speed",)") != std::string::npos;
      },
      30s))
      << history.substr(0, 2000);
  EXPECT_NE(history.find(R"("auth","speed",null,null])"), std::string::npos)
      << history.substr(0, 2000);
  // The row keeps the test button's figures.
  EXPECT_EQ(db.Scalar("SELECT CONCAT(response_time, ' ', test_time) FROM channels WHERE id = 1"),
            "777 888");
  auto metrics =
      testenv::Get("/metrics", {{"Authorization", "Bearer sweep-stream-metrics-token"}}).body;
  EXPECT_NE(metrics.find(R"(tessavi_channel_ratelimit_remaining_requests{id="1"} 4999)"),
            std::string::npos);
  EXPECT_NE(metrics.find(R"(tessavi_probes_total{class="ok",kind="speed",outcome="success"})"),
            std::string::npos);
}

}  // namespace
