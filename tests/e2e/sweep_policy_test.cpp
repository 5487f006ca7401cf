// The sweep policy end to end: the real binary with one-second sweeps against a private MariaDB
// and a fake upstream whose answer depends on the channel; each decision checked in the
// database, in the webhook's notices and in GET /api/events.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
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

// A JSON object's members, or an empty object when the text is none.
json::Object objectOf(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->Is<json::Object>()) {
    return {};
  }
  return *parsed->As<json::Object>();
}

std::string text(const json::Object& o, const std::string& name) {
  auto found = o.find(name);
  return found != o.end() && found->second.Is<std::string>() ? *found->second.As<std::string>()
                                                             : std::string("<none>");
}

std::int64_t number(const json::Object& o, const std::string& name) {
  auto found = o.find(name);
  return found != o.end() && found->second.Is<std::int64_t>() ? *found->second.As<std::int64_t>()
                                                              : -1;
}

// The upstream: answers by the channel's key ("sk-<id>"), and counts each channel's probes.
class Upstream {
 public:
  // `answer(id, n)`: the reply to the n-th probe (from 1) of channel `id`.
  explicit Upstream(std::function<Reply(std::int64_t, int)> answer) : answer_(std::move(answer)) {
    fake_.OnRequest([this](const testenv::RecordedRequest& r) {
      const std::int64_t id =
          std::stoll(r.Header("Authorization").value_or("Bearer sk-0").substr(10));
      int n = 0;
      {
        std::lock_guard lock(mutex_);
        n = ++probes_[id];
      }
      return answer_(id, n);
    });
  }
  std::string BaseUrl() const { return fake_.BaseUrl(); }
  int Probes(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return probes_[id];
  }

 private:
  std::function<Reply(std::int64_t, int)> answer_;
  std::mutex mutex_;
  std::map<std::int64_t, int> probes_;
  testenv::FakeUpstream fake_;  // last: its threads end before the rest goes
};

// A receiver of notices that notes, for each, how often channel 3 had been probed when it came.
class Receiver {
 public:
  explicit Receiver(Upstream& upstream) {
    hook_.OnRequest([this, &upstream](const testenv::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      notices_.push_back({objectOf(r.body), upstream.Probes(3)});
      return Reply::Json(200, "{}");
    });
  }
  std::string Url() const { return hook_.BaseUrl() + "/notices"; }
  struct Received {
    json::Object notice;
    int probesOfThree = 0;
  };
  std::vector<Received> Of(std::int64_t channel) {
    std::lock_guard lock(mutex_);
    std::vector<Received> of;
    for (const Received& r : notices_) {
      if (number(r.notice, "id") == channel) {
        of.push_back(r);
      }
    }
    return of;
  }
  // Waits until a notice of `event` for `channel` came.
  bool WaitFor(std::int64_t channel, const std::string& event, std::chrono::seconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const Received& r : Of(channel)) {
        if (text(r.notice, "event") == event) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> notices_;
  testenv::FakeUpstream hook_;  // last: its threads end before the rest goes
};

// The events of one channel, newest first, from GET /api/events.
std::vector<json::Object> eventsOf(const std::string& cookie, std::int64_t channel) {
  auto answer = testenv::Get(fmt::format("/api/events?channel={}", channel), {{"Cookie", cookie}});
  std::vector<json::Object> events;
  auto parsed = json::Parse(answer.body);
  if (answer.status != 200 || !parsed || !parsed->Is<json::Object>()) {
    ADD_FAILURE() << answer.status << " " << answer.body;
    return events;
  }
  const auto& envelope = *parsed->As<json::Object>();
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->second.Is<json::Array>()) {
    ADD_FAILURE() << answer.body;
    return events;
  }
  for (const json::Value& item : *data->second.As<json::Array>()) {
    if (item.Is<json::Object>()) {
      events.push_back(*item.As<json::Object>());
    }
  }
  return events;
}

Reply fine() {
  return testenv::FakeUpstream::DefaultReply();
}
Reply refused() {
  return Reply::Json(401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})");
}

// 1: a revoked key (401). 2: rate limited (429). 3: a revoked key at first, then alternating
// between fine and 500 for six probes, then fine. 4 to 10: fine. 11: a revoked key, and the only
// channel of its model. Channel 3's alternation ends with its 7th probe; its 8th and 9th are the
// two successes in a row that enable it again.
Reply fleetAnswer(std::int64_t id, int n) {
  switch (id) {
    case 1:
    case 11:
      return refused();
    case 2:
      return Reply::Json(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})");
    case 3:
      if (n == 1) {
        return refused();
      }
      if (n <= 7 && n % 2 == 1) {
        return Reply::Json(500, R"({"error":"upstream down"})");
      }
      return fine();
    default:
      return fine();
  }
}

TEST(SweepPolicy, DisablesByClassKeepsTheLastChannelAndEnablesOnlyAfterSuccessesInARow) {
  Upstream upstream(fleetAnswer);
  Receiver receiver(upstream);
  testenv::PrivateMariaDb db;
  db.Start();
  for (std::int64_t id = 1; id <= 11; ++id) {
    db.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " VALUES ({0}, 1, 'sk-{0}', 'ch-{0}', 1, '{1}', '{2}')",
                    id, upstream.BaseUrl(), id == 11 ? "solo-model" : "gpt-4o-mini"));
  }
  const std::string cookie = testenv::SignedInCookie(db);
  auto env = db.ServiceEnv();
  env["SWEEP_INTERVAL"] = "1s";
  env["SWEEP_DISABLE_AFTER"] = "3";
  env["SWEEP_REENABLE"] = "own";
  env["WEBHOOK_URL"] = receiver.Url();
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  auto status = [&](std::int64_t id) {
    return db.Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", id)).value_or("?");
  };

  // A revoked key goes after one sweep (auth disables at once), though three are asked for.
  ASSERT_TRUE(receiver.WaitFor(1, "channel_disabled")) << server.Stderr().substr(0, 4000);
  EXPECT_EQ(status(1), "3");
  EXPECT_EQ(upstream.Probes(1), 1);
  const json::Object disabled = receiver.Of(1).front().notice;
  EXPECT_EQ(text(disabled, "class"), "auth");
  EXPECT_EQ(text(disabled, "name"), "ch-1");
  EXPECT_EQ(number(disabled, "old_status"), 1);
  EXPECT_EQ(number(disabled, "new_status"), 3);
  EXPECT_EQ(text(disabled, "type"), "status_changed");
  EXPECT_EQ(text(disabled, "who"), "sweep");
  EXPECT_EQ(text(disabled, "why"), "连续 1 次扫描测试失败（auth 立即禁用）");
  EXPECT_GT(number(disabled, "event_id"), 0);
  EXPECT_GT(number(disabled, "time"), 0);
  EXPECT_NE(text(disabled, "message").find("Incorrect API key"), std::string::npos);

  // The only channel of its model stays, said once.
  ASSERT_TRUE(receiver.WaitFor(11, "channel_kept"));
  const json::Object kept = receiver.Of(11).front().notice;
  EXPECT_EQ(text(kept, "type"), "kept_last");
  EXPECT_EQ(text(kept, "why"), "kept: last channel for model solo-model");
  EXPECT_EQ(text(kept, "class"), "auth");

  // The alternating channel: enabled only once two sweeps in a row succeeded.
  ASSERT_TRUE(receiver.WaitFor(3, "channel_enabled", 60s)) << server.Stderr().substr(0, 8000);
  const auto ofThree = receiver.Of(3);
  ASSERT_EQ(ofThree.size(), 2u);
  EXPECT_EQ(text(ofThree[0].notice, "event"), "channel_disabled");
  EXPECT_EQ(text(ofThree[1].notice, "why"), "连续 2 次扫描测试成功");
  EXPECT_GE(ofThree[1].probesOfThree, 9) << "enabled before its two successes in a row";
  EXPECT_EQ(status(3), "1");

  // Rate limits never counted, nor does the kept channel go.
  EXPECT_GE(upstream.Probes(2), 8);
  EXPECT_EQ(status(2), "1");
  EXPECT_TRUE(receiver.Of(2).empty());
  EXPECT_EQ(status(11), "1");
  EXPECT_EQ(receiver.Of(11).size(), 1u) << "a standing kept notice is not repeated";

  // The same, as the event log tells it (newest first).
  const auto one = eventsOf(cookie, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text(one[0], "type"), "status_changed");
  EXPECT_EQ(text(one[0], "who"), "sweep");
  EXPECT_EQ(text(one[0], "class"), "auth");
  EXPECT_EQ(text(one[0], "why"), "连续 1 次扫描测试失败（auth 立即禁用）");
  EXPECT_EQ(number(one[0], "old_status"), 1);
  EXPECT_EQ(number(one[0], "new_status"), 3);
  EXPECT_EQ(number(one[0], "id"), number(disabled, "event_id"));
  EXPECT_TRUE(eventsOf(cookie, 2).empty());
  const auto three = eventsOf(cookie, 3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(number(three[0], "new_status"), 1);
  EXPECT_EQ(text(three[0], "why"), "连续 2 次扫描测试成功");
  EXPECT_EQ(number(three[1], "new_status"), 3);
  const auto eleven = eventsOf(cookie, 11);
  ASSERT_EQ(eleven.size(), 1u);
  EXPECT_EQ(text(eleven[0], "type"), "kept_last");
  EXPECT_EQ(text(eleven[0], "why"), "kept: last channel for model solo-model");

  server.Stop();
  const std::string log = server.Stderr();
  EXPECT_NE(log.find("自动禁用渠道 #1 ch-1：连续 1 次扫描测试失败（auth 立即禁用），最后一次："),
            std::string::npos)
      << log.substr(0, 8000);
  EXPECT_NE(log.find("保留渠道 #11 ch-11，kept: last channel for model solo-model："),
            std::string::npos);
  EXPECT_EQ(log.find("自动禁用渠道 #2"), std::string::npos);
}

TEST(SweepPolicy, ADryRunSaysWhatItWouldDoAndWritesNothing) {
  Upstream upstream([](std::int64_t id, int) { return id == 1 ? refused() : fine(); });
  Receiver receiver(upstream);
  testenv::PrivateMariaDb db;
  db.Start();
  for (std::int64_t id = 1; id <= 4; ++id) {
    db.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " VALUES ({0}, 1, 'sk-{0}', 'ch-{0}', {1}, '{2}', 'gpt-4o-mini')",
                    id, id == 4 ? 3 : 1, upstream.BaseUrl()));
  }
  const std::string cookie = testenv::SignedInCookie(db);
  auto env = db.ServiceEnv();
  env["SWEEP_INTERVAL"] = "1s";
  env["SWEEP_DISABLE_AFTER"] = "1";
  env["SWEEP_REENABLE"] = "all";
  env["SWEEP_DRY_RUN"] = "on";
  env["WEBHOOK_URL"] = receiver.Url();
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  ASSERT_TRUE(receiver.WaitFor(1, "channel_would_disable")) << server.Stderr().substr(0, 4000);
  ASSERT_TRUE(receiver.WaitFor(4, "channel_would_enable"));
  ASSERT_TRUE(server.WaitForStderr("would enable 渠道 #4 ch-4（试运行，未写入）", 10s));
  EXPECT_TRUE(server.WaitForStderr("would disable 渠道 #1 ch-1（试运行，未写入）", 1s));
  // A few more sweeps: still nothing written.
  const int probes = upstream.Probes(1);
  for (int i = 0; i < 600 && upstream.Probes(1) < probes + 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(db.Scalar("SELECT status FROM channels WHERE id = 1"), "1");
  EXPECT_EQ(db.Scalar("SELECT status FROM channels WHERE id = 4"), "3");
  const auto one = eventsOf(cookie, 1);
  ASSERT_EQ(one.size(), 1u) << "a standing decision is said once";
  EXPECT_EQ(text(one[0], "type"), "would_disable");
  EXPECT_EQ(text(one[0], "class"), "auth");
  const auto four = eventsOf(cookie, 4);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(text(four[0], "type"), "would_enable");
  server.Stop();
}

}  // namespace
