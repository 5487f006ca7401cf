// The streaming measurement of the real binary, POST /api/channel/:id/speed, against scripted
// streams of a fake upstream on loopback and a private MariaDB: the request it sends, its figures
// (time to the first token, output tokens, tokens per second), each framing of the stream and
// each way it fails, the history entry and the figures of /metrics. The times here are loose:
// the benchmark (bench/speed.sh) holds the tight ones.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_upstream.h"
#include "json/parse.h"
#include "service_suite.h"
#include "test_env.h"

using namespace tessavi;

namespace {

using namespace std::chrono_literals;
using testenv::RecordedRequest;
using testenv::Reply;
using testenv::StreamScript;

constexpr const char* kToken = "speed-test-metrics-token";

// The measurement's answer as the server wrote it.
struct SpeedAnswer {
  int status = 0;
  std::string body;
  bool success = false;
  std::string message;
  std::optional<json::Object> data;
  json::Value missing = std::string("<missing>");

  const json::Value& at(std::string_view name) const {
    if (!data) {
      return missing;
    }
    auto found = data->find(name);
    return found == data->end() ? missing : found->second;
  }
  bool isNull(std::string_view name) const { return at(name).Is<std::nullptr_t>(); }
  std::optional<double> number(std::string_view name) const {
    if (const auto* i = at(name).As<std::int64_t>()) {
      return static_cast<double>(*i);
    }
    if (const auto* d = at(name).As<double>()) {
      return *d;
    }
    return std::nullopt;
  }
  std::string text(std::string_view name) const {
    const auto* s = at(name).As<std::string>();
    return s ? *s : "<not text>";
  }
  std::optional<bool> flag(std::string_view name) const {
    const auto* b = at(name).As<bool>();
    return b ? std::optional<bool>(*b) : std::nullopt;
  }
};

class SpeedTest : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    upstream_ = std::make_unique<testenv::FakeUpstream>();
    upstream_->OnRequest(route);
    db_ = std::make_unique<testenv::PrivateMariaDb>();
    db_->Start();
    cookie_ = testenv::SignedInCookie(*db_);
    auto env = db_->ServiceEnv();
    env["METRICS_TOKEN"] = kToken;
    server_ = std::make_unique<testenv::ServerProcess>();
    server_->Start(env);
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    ServiceSuite::TearDownTestSuite();
    upstream_.reset();
  }

  // Each channel's key chooses its upstream's reply.
  static Reply route(const RecordedRequest& request) {
    std::string key = request.Header("Authorization").value_or("");
    std::lock_guard lock(mutex_);
    auto found = replies_.find(key.substr(std::min<std::size_t>(key.size(), 7)));
    return found == replies_.end() ? testenv::FakeUpstream::DefaultReply() : found->second;
  }

  // A channel whose upstream answers with `reply`, with response_time 777 and test_time 888.
  static std::int64_t channelWith(const std::string& key, Reply reply,
                                  std::string_view testModel = "") {
    {
      std::lock_guard lock(mutex_);
      replies_[key] = std::move(reply);
    }
    db_->Exec(
        fmt::format("INSERT INTO channels (name, `key`, base_url, test_model, models, status, "
                    "response_time, test_time) VALUES ('speed', '{}', '{}', {}, '', 1, 777, 888)",
                    key, upstream_->BaseUrl(),
                    testModel.empty() ? std::string("NULL") : fmt::format("'{}'", testModel)));
    return std::stoll(db_->Scalar("SELECT MAX(id) FROM channels").value_or("0"));
  }

  static std::vector<RecordedRequest> requestsWithKey(const std::string& key) {
    std::vector<RecordedRequest> found;
    for (auto& r : upstream_->Requests()) {
      if (r.Header("Authorization") == "Bearer " + key) {
        found.push_back(r);
      }
    }
    return found;
  }

  static SpeedAnswer measure(const std::string& id, std::string_view query = "") {
    auto response = testenv::Request("POST", "/api/channel/" + id + "/speed" + std::string(query),
                                     "", {{"Cookie", cookie_}});
    SpeedAnswer a;
    a.status = response.status;
    a.body = response.body;
    auto parsed = json::Parse(response.body);
    if (!parsed || !parsed->Is<json::Object>()) {
      return a;
    }
    const auto& object = *parsed->As<json::Object>();
    if (auto it = object.find("success"); it != object.end() && it->second.Is<bool>()) {
      a.success = *it->second.As<bool>();
    }
    if (auto it = object.find("message"); it != object.end() && it->second.Is<std::string>()) {
      a.message = *it->second.As<std::string>();
    }
    if (auto it = object.find("data"); it != object.end() && it->second.Is<json::Object>()) {
      a.data = *it->second.As<json::Object>();
    }
    return a;
  }
  static SpeedAnswer measure(std::int64_t id, std::string_view query = "") {
    return measure(std::to_string(id), query);
  }

  static std::pair<std::string, std::string> recorded(std::int64_t id) {
    auto rows = db_->Query("SELECT response_time, test_time FROM channels WHERE id = " +
                           std::to_string(id));
    return {rows.at(0)[0].value_or(""), rows.at(0)[1].value_or("")};
  }

  static inline std::unique_ptr<testenv::FakeUpstream> upstream_;
  static inline std::mutex mutex_;
  static inline std::map<std::string, Reply> replies_;
};

// The pace of the scripted streams: the first token after 800 ms (an early role-only chunk at
// once), then 40 tokens at 50 per second.
StreamScript paced() {
  StreamScript s;
  s.firstToken = 800ms;
  s.chunks = 40;
  s.chunksPerSecond = 50;
  s.usage = 40;
  return s;
}

TEST_F(SpeedTest, SendsOneStreamingRequestAndAnswersItsFigures) {
  std::int64_t id = channelWith("sk-speed-exact", Reply::Stream(paced()), "my-model");
  SpeedAnswer a = measure(id, "?model=%20other%22model%20");
  ASSERT_TRUE(a.success) << a.body;
  EXPECT_EQ(a.status, 200);

  auto requests = requestsWithKey("sk-speed-exact");
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"max_tokens":128,"messages":[{"content":")")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","role":"user"}],"model":"other\"model","stream":true,)"
                               R"("stream_options":{"include_usage":true}})"))
      << r.body;

  // The answer's shape, members in byte order.
  std::string shape = a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"data":{"class":"ok","model":"other\"model",)"
                                 R"("output_tokens":40,"streamed":true,"tokens_estimated":false,)"
                                 R"("tokens_per_second":)"))
      << a.body;
  EXPECT_TRUE(a.body.ends_with(R"(},"message":"","success":true})")) << a.body;
  EXPECT_NE(a.body.find(R"(,"total_ms":)"), std::string::npos);
  EXPECT_NE(a.body.find(R"(,"ttft_ms":)"), std::string::npos);

  // The first content came 800 ms in; the role-only chunk at once does not count. The 39 tokens
  // after it came over 780 ms: 50 per second.
  auto ttft = a.number("ttft_ms"), total = a.number("total_ms"),
       speed = a.number("tokens_per_second");
  ASSERT_TRUE(ttft && total && speed) << a.body;
  EXPECT_GE(*ttft, 800);
  EXPECT_LT(*ttft, 1400);
  EXPECT_GE(*total, *ttft + 700);
  EXPECT_GT(*speed, 25);
  EXPECT_LT(*speed, 75);

  // Not the probe: the row keeps its response time and test time.
  EXPECT_EQ(recorded(id), (std::pair<std::string, std::string>{"777", "888"}));
}

TEST_F(SpeedTest, TakesTheTokensFromTheUsageOrCountsTheChunks) {
  struct Case {
    const char* name;
    StreamScript script;
    double tokens;
    bool estimated;
    bool speed;  // whether tokens_per_second is given
  };
  auto with = [](auto change) {
    StreamScript s = paced();
    s.firstToken = 200ms;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"usage", with([](StreamScript& s) { s.usage = 57; }), 57, false, true},
      {"no usage: counted", with([](StreamScript& s) { s.usage.reset(); }), 40, true, true},
      {"fewer than 16 tokens: no speed", with([](StreamScript& s) {
         s.chunks = 10;
         s.usage = 10;
       }),
       10, false, false},
      {"CRLF, comments, multi-line data", with([](StreamScript& s) {
         s.lineEnd = "\r\n";
         s.comments = true;
         s.multiLineData = true;
         s.usage.reset();
       }),
       40, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id =
        channelWith("sk-speed-tokens-" + std::to_string(++n), Reply::Stream(c.script));
    SpeedAnswer a = measure(id);
    ASSERT_TRUE(a.success) << a.body;
    EXPECT_EQ(a.text("class"), "ok");
    EXPECT_EQ(a.number("output_tokens"), c.tokens);
    EXPECT_EQ(a.flag("tokens_estimated"), c.estimated);
    EXPECT_EQ(a.flag("streamed"), true);
    EXPECT_EQ(!a.isNull("tokens_per_second"), c.speed) << a.body;
    EXPECT_GE(a.number("ttft_ms").value_or(0), 200);
  }
}

TEST_F(SpeedTest, ReportsEachWayTheStreamFails) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;  // its start
    std::string failureClass;
    bool ttft;  // whether a first token was measured
  };
  auto stream = [](auto change) {
    StreamScript s = paced();
    s.firstToken = 100ms;
    change(s);
    return Reply::Stream(s);
  };
  const std::vector<Case> cases = {
      {"cut mid-way", stream([](StreamScript& s) { s.cutAfter = 10; }), "读取响应失败: ", "network",
       true},
      {"an error object mid-stream", stream([](StreamScript& s) { s.errorAfter = 5; }),
       "API 错误: map[code:rate_limit_exceeded message:Rate limit reached for requests "
       "type:requests]",
       "rate_limited", true},
      {"ends without [DONE]", stream([](StreamScript& s) { s.done = false; }),
       "读取响应失败: 响应流在 [DONE] 之前结束", "bad_answer", true},
      {"401", Reply::Json(401, R"({"error":{"message":"bad key","code":"invalid_api_key"}})"),
       R"(API 返回错误 (状态码: 401): {"error":{"message":"bad key","code":"invalid_api_key"}})",
       "auth", false},
      {"a 200 that is neither a stream nor an answer", Reply::Json(200, "{}"), "响应格式异常",
       "bad_answer", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = channelWith("sk-speed-fail-" + std::to_string(++n), c.reply);
    SpeedAnswer a = measure(id);
    EXPECT_FALSE(a.success) << a.body;
    EXPECT_TRUE(a.message.starts_with(c.message)) << a.message;
    EXPECT_EQ(a.text("class"), c.failureClass);
    EXPECT_EQ(a.text("model"), "gpt-4o-mini");
    EXPECT_TRUE(a.isNull("output_tokens")) << a.body;
    EXPECT_TRUE(a.isNull("tokens_estimated")) << a.body;
    EXPECT_TRUE(a.isNull("tokens_per_second")) << a.body;
    EXPECT_EQ(!a.isNull("ttft_ms"), c.ttft) << a.body;
    EXPECT_TRUE(a.number("total_ms")) << a.body;
  }

  // Before anything is sent.
  std::int64_t noKey = channelWith("", Reply::Stream(paced()));
  SpeedAnswer a = measure(noKey);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(a.message, "渠道密钥为空");
  EXPECT_EQ(a.text("class"), "config");
  EXPECT_TRUE(a.isNull("streamed"));

  SpeedAnswer bad = measure("abc");
  EXPECT_EQ(bad.body, R"({"message":"无效的渠道ID","success":false})");
  SpeedAnswer missing = measure("999999");
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(missing.message.starts_with("渠道不存在: ")) << missing.body;
  EXPECT_FALSE(missing.data) << missing.body;
}

TEST_F(SpeedTest, TakesANonStreamingAnswerAsItCameWhole) {
  Reply whole = Reply::Json(
      200, R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":"once upon a time"},"finish_reason":"length"}],)"
           R"("usage":{"prompt_tokens":20,"completion_tokens":128,"total_tokens":148}})");
  whole.delay = 300ms;
  SpeedAnswer a = measure(channelWith("sk-speed-whole", whole));
  ASSERT_TRUE(a.success) << a.body;
  EXPECT_EQ(a.flag("streamed"), false);
  EXPECT_EQ(a.number("output_tokens"), 128);
  EXPECT_EQ(a.flag("tokens_estimated"), false);
  EXPECT_TRUE(a.isNull("tokens_per_second"));
  EXPECT_GE(a.number("ttft_ms").value_or(0), 300);
  EXPECT_EQ(a.number("ttft_ms"), a.number("total_ms"));
}

TEST_F(SpeedTest, RecordsTheHistoryAndTheFiguresOfMetrics) {
  std::int64_t id = channelWith("sk-speed-metrics", Reply::Stream(paced()));
  SpeedAnswer a = measure(id);
  ASSERT_TRUE(a.success) << a.body;

  auto history = testenv::Get("/api/channels/history", {{"Cookie", cookie_}});
  auto parsed = json::Parse(history.body);
  ASSERT_TRUE(parsed && parsed->Is<json::Object>()) << history.body;
  const auto& data = parsed->As<json::Object>()->at("data");
  const auto* entries = data.As<json::Object>()->at(std::to_string(id)).As<json::Array>();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = *entries->at(0).As<json::Array>();
  ASSERT_EQ(entry.size(), 8u);
  EXPECT_EQ(*entry[1].As<std::int64_t>(), 1);
  EXPECT_EQ(*entry[4].As<std::string>(), "ok");
  EXPECT_EQ(*entry[5].As<std::string>(), "speed");
  EXPECT_EQ(static_cast<double>(*entry[6].As<std::int64_t>()), a.number("ttft_ms"));
  EXPECT_FALSE(entry[7].Is<std::nullptr_t>());

  auto scrape = testenv::Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(scrape.status, 200);
  const std::string label = fmt::format("{{id=\"{}\"}} ", id);
  EXPECT_NE(scrape.body.find("\ntessavi_channel_ttft_seconds" + label), std::string::npos)
      << scrape.body;
  EXPECT_NE(scrape.body.find("\ntessavi_channel_output_tokens_per_second" + label),
            std::string::npos);
  EXPECT_NE(scrape.body.find("\ntessavi_speed_ttft_seconds_count "), std::string::npos);
  EXPECT_NE(scrape.body.find("\ntessavi_speed_output_tokens_per_second_bucket{le=\"+Inf\"} "),
            std::string::npos);
  EXPECT_NE(scrape.body.find(R"(tessavi_probes_total{class="ok",kind="speed",outcome="success"} )"),
            std::string::npos);
  // A channel never measured has no series.
  EXPECT_EQ(scrape.body.find("tessavi_channel_ttft_seconds{id=\"999999\"}"), std::string::npos);
}

TEST_F(SpeedTest, IsBehindTheAccessGate) {
  auto response = testenv::Request("POST", "/api/channel/1/speed", "");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("Location"), "/login");
}

}  // namespace
