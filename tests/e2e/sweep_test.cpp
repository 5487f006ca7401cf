// Scheduled sweeps of the real binary against a private MariaDB and fake upstreams: what a sweep
// probes and how many at once, automatic disabling and enabling, the safety valve, operators'
// changes winning, notices, and one sweeping instance among several.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "json/parse.h"
#include "test_env.h"
#include "test_text.h"

using namespace tessavi;

namespace {

using namespace std::chrono_literals;
using testenv::Reply;

// How each channel's upstream answers, by the channel's key ("sk-<id>"): fine, or 500.
class Upstream {
 public:
  Upstream() {
    fake_.OnRequest([this](const testenv::RecordedRequest& r) {
      std::string key = r.Header("Authorization").value_or("").substr(7);
      {
        std::lock_guard lock(mutex_);
        ++started_[key];
      }
      int now = ++inFlight_;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay_.load());
      --inFlight_;
      {
        std::lock_guard lock(mutex_);
        ++probed_[key];
        if (failing_.contains(key)) {
          return testenv::Reply::Json(500, R"({"error":"upstream down"})");
        }
      }
      return testenv::FakeUpstream::DefaultReply();
    });
  }
  std::string BaseUrl() const { return fake_.BaseUrl(); }
  void Fail(std::int64_t id, bool failing = true) {
    std::lock_guard lock(mutex_);
    if (failing) {
      failing_.insert("sk-" + std::to_string(id));
    } else {
      failing_.erase("sk-" + std::to_string(id));
    }
  }
  int Probed(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return probed_["sk-" + std::to_string(id)];
  }
  // Probes of the channel that reached the upstream, answered or not yet.
  int Started(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return started_["sk-" + std::to_string(id)];
  }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  int Peak() const { return peak_; }

 private:
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::map<std::string, int> probed_;
  std::map<std::string, int> started_;
  std::atomic<int> inFlight_{0}, peak_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  // Last: it goes first, its threads (which run the handler above) ended before the rest goes.
  testenv::FakeUpstream fake_;
};

class Fleet {
 public:
  // `statuses`: channel id -> status; every channel points at the upstream.
  Fleet(const std::map<std::int64_t, int>& statuses, Upstream& upstream) {
    db_.Start();
    for (auto [id, status] : statuses) {
      db_.Exec(
          fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                      " VALUES ({0}, 1, 'sk-{0}', 'ch-{0}', {1}, '{2}', 'gpt-4o-mini')",
                      id, status, upstream.BaseUrl()));
    }
  }
  std::unique_ptr<testenv::ServerProcess> Start(std::map<std::string, std::string> extra) {
    auto env = db_.ServiceEnv();
    for (auto& [k, v] : extra) {
      env[k] = v;
    }
    auto server = std::make_unique<testenv::ServerProcess>();
    server->Start(env);
    return server;
  }
  int Status(std::int64_t id) {
    return std::stoi(
        db_.Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", id)).value_or("0"));
  }
  testenv::PrivateMariaDb& Db() { return db_; }

 private:
  testenv::PrivateMariaDb db_;
};

// Waits until the process log holds at least `n` finished sweeps.
bool sweepsDone(testenv::ServerProcess& server, std::size_t n,
                std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (testenv::CountOf(server.Stderr(), "渠道扫描完成") >= n) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Sweeps, ProbeEveryChannelOfStatusOneAndThreeAFewAtATime) {
  Upstream upstream;
  upstream.SetDelay(300ms);
  std::map<std::int64_t, int> statuses;
  for (int id = 1; id <= 12; ++id) {
    statuses[id] = 1 + (id % 3);  // 2, 3, 1, 2, 3, 1, ...
  }
  Fleet fleet(statuses, upstream);
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"}, {"SWEEP_CONCURRENCY", "3"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 1)) << server->Stderr();
  server->Stop();

  for (auto [id, status] : statuses) {
    SCOPED_TRACE(id);
    if (status == 2) {
      EXPECT_EQ(upstream.Probed(id), 0);
    } else {
      EXPECT_GE(upstream.Probed(id), 1);
    }
  }
  EXPECT_EQ(upstream.Peak(), 3);
  EXPECT_NE(server->Stderr().find("渠道扫描完成：测试 8 个，成功 8 个，失败 0 个"),
            std::string::npos)
      << server->Stderr();
  // The probe of a sweep records like one by hand.
  EXPECT_NE(fleet.Db().Scalar("SELECT test_time FROM channels WHERE id = 3"), std::nullopt);
}

TEST(Sweeps, DisableAfterFailuresAndEnableTheirOwnAgainLeavingStatusTwoAlone) {
  Upstream upstream;
  // 1: fails, then recovers. 2 and 3: fine. 4: disabled by the relay (3), fine. 5: disabled by
  // hand (2), failing. 6: fine.
  Fleet fleet({{1, 1}, {2, 1}, {3, 1}, {4, 3}, {5, 2}, {6, 1}}, upstream);
  upstream.Fail(1);
  upstream.Fail(5);
  testenv::FakeUpstream hook;
  // One success enables again (the default asks for two in a row).
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"},
                             {"SWEEP_DISABLE_AFTER", "2"},
                             {"SWEEP_REENABLE", "own"},
                             {"SWEEP_REENABLE_AFTER", "1"},
                             {"WEBHOOK_URL", hook.BaseUrl() + "/notices"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 1)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 1) << "one failure is not enough";
  ASSERT_TRUE(sweepsDone(*server, 2)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 3);
  EXPECT_NE(server->Stderr().find("自动禁用渠道 #1 ch-1：连续 2 次扫描测试失败，最后一次：API "
                                  "返回错误 (状态码: 500): "),
            std::string::npos)
      << server->Stderr();
  ASSERT_TRUE(hook.WaitForRequests(1));
  auto notice = hook.Requests().at(0);
  EXPECT_EQ(notice.method, "POST");
  EXPECT_EQ(notice.target, "/notices");
  // The event's id sits between `event` and `id` in byte order.
  EXPECT_NE(notice.body.find(R"("event":"channel_disabled","event_id":)"), std::string::npos)
      << notice.body;
  EXPECT_NE(notice.body.find(R"(,"id":1,"message":)"), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find(R"("name":"ch-1","new_status":3,"old_status":1,"time":)"),
            std::string::npos)
      << notice.body;

  // Recovered: this process disabled it, so it enables it again; the relay's own 3 stays.
  upstream.Fail(1, false);
  std::size_t done = testenv::CountOf(server->Stderr(), "渠道扫描完成");
  ASSERT_TRUE(sweepsDone(*server, done + 2)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 1);
  EXPECT_EQ(fleet.Status(4), 3);
  EXPECT_EQ(fleet.Status(5), 2);
  EXPECT_EQ(upstream.Probed(5), 0);
  EXPECT_NE(server->Stderr().find("自动启用渠道 #1 ch-1：扫描测试成功"), std::string::npos);
  ASSERT_TRUE(hook.WaitForRequests(2));
  EXPECT_NE(hook.Requests().at(1).body.find(R"("event":"channel_enabled","event_id":)"),
            std::string::npos);
  EXPECT_NE(hook.Requests().at(1).body.find(R"(,"id":1,"message":)"), std::string::npos);
}

TEST(Sweeps, ReenableAllTakesBackTheRelaysOwnThree) {
  Upstream upstream;
  Fleet fleet({{1, 3}, {2, 1}}, upstream);
  auto server = fleet.Start(
      {{"SWEEP_INTERVAL", "1s"}, {"SWEEP_REENABLE", "all"}, {"SWEEP_REENABLE_AFTER", "1"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 1)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 1);
}

TEST(Sweeps, WhenMostProbesFailNothingIsDisabled) {
  Upstream upstream;
  Fleet fleet({{1, 1}, {2, 1}, {3, 1}}, upstream);
  upstream.Fail(1);
  upstream.Fail(2);
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"}, {"SWEEP_DISABLE_AFTER", "1"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 2)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 1);
  EXPECT_EQ(fleet.Status(2), 1);
  EXPECT_NE(
      server->Stderr().find("渠道扫描中 3 个测试有 2 个失败，超过一半：本次不自动禁用任何渠道"),
      std::string::npos)
      << server->Stderr();
}

TEST(Sweeps, AnOperatorsChangeDuringASweepWins) {
  Upstream upstream;
  Fleet fleet({{1, 1}, {2, 1}, {3, 1}}, upstream);
  upstream.Fail(1);
  auto server = fleet.Start({{"SWEEP_INTERVAL", "2s"}, {"SWEEP_DISABLE_AFTER", "2"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 1)) << server->Stderr();
  // During the second sweep, while its probes wait on the upstream, an operator disables the
  // failing channel by hand: the sweep's guarded change then finds it no longer at 1.
  upstream.SetDelay(1500ms);
  const int before = upstream.Started(1);
  for (int i = 0; i < 500 && upstream.Started(1) == before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(upstream.Started(1), before) << "the second sweep never probed the channel";
  ASSERT_EQ(testenv::CountOf(server->Stderr(), "渠道扫描完成"), 1u);
  fleet.Db().Exec("UPDATE channels SET status = 2 WHERE id = 1");
  ASSERT_TRUE(sweepsDone(*server, 2)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 2);
  EXPECT_EQ(server->Stderr().find("自动禁用渠道 #1"), std::string::npos) << server->Stderr();
}

TEST(Sweeps, OneInstanceSweepsAndAnotherTakesOverWhenItIsGone) {
  Upstream upstream;
  Fleet fleet({{1, 1}, {2, 1}}, upstream);
  auto first = fleet.Start({{"SWEEP_INTERVAL", "1s"}, {"LISTEN_ADDR", "127.0.0.1:8081"}});
  ASSERT_TRUE(first->WaitForStderr("已取得渠道扫描锁", 20s)) << first->Stderr();
  auto second = fleet.Start({{"SWEEP_INTERVAL", "1s"}, {"LISTEN_ADDR", "127.0.0.1:8082"}});
  ASSERT_TRUE(second->WaitForStderr("服务启动在", 20s)) << second->Stderr();
  std::size_t sweeps = testenv::CountOf(first->Stderr(), "渠道扫描完成");
  ASSERT_TRUE(sweepsDone(*first, sweeps + 3)) << first->Stderr();
  EXPECT_EQ(testenv::CountOf(second->Stderr(), "渠道扫描完成"), 0u) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("已取得渠道扫描锁"), std::string::npos);

  first->Stop();
  ASSERT_TRUE(second->WaitForStderr("已取得渠道扫描锁", 5s)) << second->Stderr();
  EXPECT_TRUE(sweepsDone(*second, 1, 5s)) << second->Stderr();
}

// Upstreams that answer each probe with a huge or hostile error, by the first segment of the
// path; anything else gets a successful chat completion.
Reply hostileAnswer(const testenv::RecordedRequest& r) {
  if (r.target.starts_with("/huge/")) {
    // The whole answer is 10 MiB and one byte more than its error.
    return Reply::Json(200, R"({"error":")" + std::string(10 * 1024 * 1024, 'x') + R"("})");
  }
  if (r.target.starts_with("/accents/")) {
    std::string error;
    for (int i = 0; i < 50'000; ++i) {
      error += "é";
    }
    return Reply::Json(200, R"({"error":")" + error + R"("})");
  }
  if (r.target.starts_with("/controls/")) {
    return Reply::Json(500, std::string(100'000, '\x01'));
  }
  return testenv::FakeUpstream::DefaultReply();
}

// The string member `name` of a JSON object's text; empty when there is none.
std::string member(const std::string& object, const std::string& name) {
  auto parsed = json::Parse(object);
  if (!parsed || !parsed->Is<json::Object>()) {
    return {};
  }
  const auto& members = *parsed->As<json::Object>();
  auto found = members.find(name);
  return found != members.end() && found->second.Is<std::string>()
             ? *found->second.As<std::string>()
             : std::string();
}

TEST(Sweeps, WhatAHostileUpstreamSaysIsCutBeforeItIsKeptOrSent) {
  testenv::FakeUpstream upstream;
  upstream.OnRequest(hostileAnswer);
  testenv::FakeUpstream hook;
  testenv::PrivateMariaDb db;
  db.Start();
  // 1 to 3 hostile; 4 to 7 fine, so that the safety valve does not hold.
  const std::map<std::int64_t, std::string> paths = {{1, "huge"}, {2, "accents"}, {3, "controls"},
                                                     {4, "fine"}, {5, "fine"},    {6, "fine"},
                                                     {7, "fine"}};
  for (const auto& [id, path] : paths) {
    db.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " VALUES ({0}, 1, 'sk-{0}', 'ch-{0}', 1, '{1}/{2}', 'gpt-4o-mini')",
                    id, upstream.BaseUrl(), path));
  }
  const std::string cookie = testenv::SignedInCookie(db);
  auto env = db.ServiceEnv();
  env["SWEEP_INTERVAL"] = "1s";
  env["SWEEP_DISABLE_AFTER"] = "1";
  env["WEBHOOK_URL"] = hook.BaseUrl() + "/notices";
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  ASSERT_TRUE(hook.WaitForRequests(3, 60s)) << server.Stderr().substr(0, 4000);

  // Each notice is shorter than 8 KiB, its message at most 4 KiB of whole characters.
  std::map<std::string, std::string> messages;  // by the channel's name
  for (const auto& notice : hook.Requests()) {
    EXPECT_LT(notice.body.size(), 8u * 1024u);
    std::string message = member(notice.body, "message");
    EXPECT_LE(message.size(), 4u * 1024u);
    messages[member(notice.body, "name")] = message;
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages["ch-1"].starts_with("读取响应失败: ")) << messages["ch-1"];
  EXPECT_NE(messages["ch-1"].find("response body exceeds 256 KiB"), std::string::npos);
  std::string accents;
  while (accents.size() + 2 <= 4 * 1024 - std::string("API 错误: ").size()) {
    accents += "é";
  }
  EXPECT_EQ(messages["ch-2"], "API 错误: " + accents);
  EXPECT_TRUE(messages["ch-3"].starts_with("API 返回错误 (状态码: 500): \x01\x01\x01"))
      << messages["ch-3"].substr(0, 60);
  for (std::int64_t id : {1, 2, 3}) {
    EXPECT_EQ(db.Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", id)), "3");
  }

  // The history keeps the start of each message; the process log a bounded line.
  auto history = testenv::Get("/api/channels/history", {{"Cookie", cookie}});
  ASSERT_EQ(history.status, 200);
  EXPECT_LT(history.body.size(), 64u * 1024u);
  EXPECT_NE(history.body.find(R"("API 错误: éé)"), std::string::npos);
  server.Stop();
  EXPECT_LT(server.Stderr().size(), 64u * 1024u);
  EXPECT_NE(
      server.Stderr().find("自动禁用渠道 #1 ch-1：连续 1 次扫描测试失败，最后一次：读取响应失败"),
      std::string::npos);
}

TEST(Sweeps, AFailedAutomaticChangeIsLoggedCountedAndTriedAgain) {
  Upstream upstream;
  // 1 fails and is to be disabled; 2 (set to 3 by the relay) recovers and is to be enabled.
  Fleet fleet({{1, 1}, {2, 3}, {3, 1}, {4, 1}}, upstream);
  upstream.Fail(1);
  fleet.Db().Exec("REVOKE UPDATE ON `quenlo_v2`.`channels` FROM 'tessavi'@'127.0.0.1'");
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"},
                             {"SWEEP_DISABLE_AFTER", "1"},
                             {"SWEEP_REENABLE", "all"},
                             {"SWEEP_REENABLE_AFTER", "1"},
                             {"METRICS_TOKEN", "metrics-token"}});
  ASSERT_TRUE(server->WaitUntilListening()) << server->Stderr();
  ASSERT_TRUE(sweepsDone(*server, 2)) << server->Stderr();
  const std::string log = server->Stderr();
  const std::string denied =
      "UPDATE command denied to user 'tessavi'@'127.0.0.1' for table `quenlo_v2`.`channels`";
  EXPECT_GE(testenv::CountOf(
                log, "自动禁用渠道 #1 ch-1 失败，下次扫描重试：Error 1142 (42000): " + denied),
            2u)
      << log;
  EXPECT_GE(testenv::CountOf(
                log, "自动启用渠道 #2 ch-2 失败，下次扫描重试：Error 1142 (42000): " + denied),
            2u)
      << log;
  EXPECT_EQ(fleet.Status(1), 1);
  EXPECT_EQ(fleet.Status(2), 3);

  auto metrics = testenv::Get("/metrics", {{"Authorization", "Bearer metrics-token"}});
  ASSERT_EQ(metrics.status, 200);
  auto count = [&](const std::string& series) {
    auto at = metrics.body.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(metrics.body.substr(at + series.size() + 2));
  };
  EXPECT_GE(count(R"(tessavi_sweep_change_failures_total{change="disable"})"), 2.0) << metrics.body;
  EXPECT_GE(count(R"(tessavi_sweep_change_failures_total{change="enable"})"), 2.0);
  EXPECT_EQ(count("tessavi_sweep_disabled_total"), 0.0);

  // Once the database takes the changes again, the next sweeps make them.
  fleet.Db().Exec("GRANT UPDATE ON `quenlo_v2`.`channels` TO 'tessavi'@'127.0.0.1'");
  ASSERT_TRUE(server->WaitForStderr("自动禁用渠道 #1 ch-1：连续", 20s)) << server->Stderr();
  ASSERT_TRUE(server->WaitForStderr("自动启用渠道 #2 ch-2：扫描测试成功", 20s)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 3);
  EXPECT_EQ(fleet.Status(2), 1);
}

}  // namespace
