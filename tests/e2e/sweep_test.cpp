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

#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;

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
  testenv::FakeUpstream fake_;
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::map<std::string, int> probed_;
  std::map<std::string, int> started_;
  std::atomic<int> inFlight_{0}, peak_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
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

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until the process log holds at least `n` finished sweeps.
bool sweepsDone(testenv::ServerProcess& server, std::size_t n,
                std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(server.Stderr(), "渠道扫描完成") >= n) {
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
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"},
                             {"SWEEP_DISABLE_AFTER", "2"},
                             {"SWEEP_REENABLE", "own"},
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
  EXPECT_NE(notice.body.find(R"("event":"channel_disabled","id":1,)"), std::string::npos)
      << notice.body;
  EXPECT_NE(notice.body.find(R"("name":"ch-1","new_status":3,"old_status":1,"time":)"),
            std::string::npos)
      << notice.body;

  // Recovered: this process disabled it, so it enables it again; the relay's own 3 stays.
  upstream.Fail(1, false);
  std::size_t done = count(server->Stderr(), "渠道扫描完成");
  ASSERT_TRUE(sweepsDone(*server, done + 2)) << server->Stderr();
  EXPECT_EQ(fleet.Status(1), 1);
  EXPECT_EQ(fleet.Status(4), 3);
  EXPECT_EQ(fleet.Status(5), 2);
  EXPECT_EQ(upstream.Probed(5), 0);
  EXPECT_NE(server->Stderr().find("自动启用渠道 #1 ch-1：扫描测试成功"), std::string::npos);
  ASSERT_TRUE(hook.WaitForRequests(2));
  EXPECT_NE(hook.Requests().at(1).body.find(R"("event":"channel_enabled","id":1,)"),
            std::string::npos);
}

TEST(Sweeps, ReenableAllTakesBackTheRelaysOwnThree) {
  Upstream upstream;
  Fleet fleet({{1, 3}, {2, 1}}, upstream);
  auto server = fleet.Start({{"SWEEP_INTERVAL", "1s"}, {"SWEEP_REENABLE", "all"}});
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
  ASSERT_EQ(count(server->Stderr(), "渠道扫描完成"), 1u);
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
  std::size_t sweeps = count(first->Stderr(), "渠道扫描完成");
  ASSERT_TRUE(sweepsDone(*first, sweeps + 3)) << first->Stderr();
  EXPECT_EQ(count(second->Stderr(), "渠道扫描完成"), 0u) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("已取得渠道扫描锁"), std::string::npos);

  first->Stop();
  ASSERT_TRUE(second->WaitForStderr("已取得渠道扫描锁", 5s)) << second->Stderr();
  EXPECT_TRUE(sweepsDone(*second, 1, 5s)) << second->Stderr();
}

}  // namespace
