// The channel probe of the real binary, GET /api/channel/:id/test, against fake upstreams on
// loopback and a private MariaDB: what the upstream receives, the choice of the model, every
// failure the answer can report, the recording of a success, and many probes at once.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "json/parse.h"
#include "service_suite.h"
#include "test_env.h"

using namespace tessavi;

namespace {

using testenv::RecordedRequest;
using testenv::Reply;

constexpr std::string_view kBodyHead =
    R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":)";
constexpr std::string_view kBodyTail = R"(,"stream":false})";

// The probe's upstream body for a model whose JSON string form is `encodedModel`.
std::string bodyFor(std::string_view encodedModel) {
  return std::string(kBodyHead) + std::string(encodedModel) + std::string(kBodyTail);
}

// A value for SQL: NULL, or a quoted text literal.
std::string sqlText(const std::optional<std::string>& text) {
  if (!text) {
    return "NULL";
  }
  std::string out = "'";
  for (char ch : *text) {
    if (ch == '\'' || ch == '\\') {
      out += '\\';
    }
    out += ch;
  }
  return out + "'";
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ChannelRow {
  std::optional<std::int64_t> id;  // chosen by the table when absent
  std::string key = "sk-test";
  std::optional<std::string> baseUrl;
  std::optional<std::string> testModel;
  std::optional<std::string> models = "";
};

// The probe's answer as the server wrote it.
struct ProbeAnswer {
  int status = 0;
  std::string body;
  bool success = false;
  std::string message;
  double time = -1;
};

class ProbeTest : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new testenv::FakeUpstream;
    upstream_->OnRequest(route);
    StartService(Session::kSignedIn);
  }
  static void TearDownTestSuite() {
    ServiceSuite::TearDownTestSuite();
    delete upstream_;
  }

  // The upstream answers a request whose path starts with "/<segment>/" with the reply set for
  // that segment, and any other with a successful chat completion.
  static Reply route(const RecordedRequest& request) {
    std::string_view target = request.target;
    auto end = target.find('/', 1);
    std::string segment(target.substr(1, end == std::string_view::npos ? 0 : end - 1));
    std::lock_guard lock(mutex_);
    auto found = replies_.find(segment);
    return found == replies_.end() ? testenv::FakeUpstream::DefaultReply() : found->second;
  }
  static void replyFor(const std::string& segment, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[segment] = std::move(reply);
  }
  // The base URL under which the upstream answers as set for `segment`.
  static std::string upstreamUrl(const std::string& segment) {
    return upstream_->BaseUrl() + "/" + segment;
  }
  static std::vector<RecordedRequest> requestsUnder(const std::string& segment) {
    std::vector<RecordedRequest> found;
    for (auto& r : upstream_->Requests()) {
      if (r.target.starts_with("/" + segment + "/")) {
        found.push_back(r);
      }
    }
    return found;
  }

  // Inserts a channel with response_time 777 and test_time 888 and returns its id.
  static std::int64_t insertChannel(const ChannelRow& c) {
    db_->Exec("INSERT INTO channels (" + std::string(c.id ? "id, " : "") +
              "name, `key`, base_url, test_model, models, status, response_time, test_time) "
              "VALUES (" +
              (c.id ? std::to_string(*c.id) + ", " : "") + "'probe', " + sqlText(c.key) + ", " +
              sqlText(c.baseUrl) + ", " + sqlText(c.testModel) + ", " + sqlText(c.models) +
              ", 1, 777, 888)");
    if (c.id) {
      return *c.id;
    }
    return std::stoll(db_->Scalar("SELECT MAX(id) FROM channels").value_or("0"));
  }
  // response_time and test_time of a channel's row.
  static std::pair<std::int64_t, std::int64_t> recorded(std::int64_t id) {
    auto rows = db_->Query("SELECT response_time, test_time FROM channels WHERE id = " +
                           std::to_string(id));
    if (rows.size() != 1 || !rows[0][0] || !rows[0][1]) {
      return {-1, -1};
    }
    return {std::stoll(*rows[0][0]), std::stoll(*rows[0][1])};
  }

  // GET /api/channel/<id>/test<query> as a signed-in operator.
  static ProbeAnswer probe(std::string_view id, std::string_view query = "") {
    auto response = testenv::Get("/api/channel/" + std::string(id) + "/test" + std::string(query),
                                 {{"Cookie", cookie_}});
    ProbeAnswer answer;
    answer.status = response.status;
    answer.body = response.body;
    auto parsed = json::Parse(response.body);
    if (!parsed || !parsed->Is<json::Object>()) {
      return answer;
    }
    const auto& object = *parsed->As<json::Object>();
    if (auto it = object.find("success"); it != object.end() && it->second.Is<bool>()) {
      answer.success = *it->second.As<bool>();
    }
    if (auto it = object.find("message"); it != object.end() && it->second.Is<std::string>()) {
      answer.message = *it->second.As<std::string>();
    }
    if (auto it = object.find("time"); it != object.end()) {
      if (auto* i = it->second.As<std::int64_t>()) {
        answer.time = static_cast<double>(*i);
      }
      if (auto* d = it->second.As<double>()) {
        answer.time = *d;
      }
    }
    return answer;
  }
  static ProbeAnswer probe(std::int64_t id, std::string_view query = "") {
    return probe(std::to_string(id), query);
  }

  // The envelope's shape: exactly message, success and time in that order, time in plain
  // decimal notation with at most three decimals.
  static void expectEnvelopeShape(const ProbeAnswer& a) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.starts_with(R"({"message":")")) << a.body;
    auto success = a.body.rfind(R"(,"success":)");
    auto time = a.body.rfind(R"(,"time":)");
    ASSERT_NE(success, std::string::npos) << a.body;
    ASSERT_NE(time, std::string::npos) << a.body;
    EXPECT_LT(success, time) << a.body;
    std::string number = a.body.substr(time + 8, a.body.size() - time - 9);
    EXPECT_TRUE(a.body.ends_with("}")) << a.body;
    auto dot = number.find('.');
    bool digits = !number.empty() && number.find_first_not_of("0123456789.") == std::string::npos;
    EXPECT_TRUE(digits && (dot == std::string::npos ||
                           (dot > 0 && number.size() - dot - 1 >= 1 &&
                            number.size() - dot - 1 <= 3 && number.back() != '0')))
        << "time written as " << number;
  }

  static testenv::FakeUpstream* upstream_;
  static std::mutex mutex_;
  static std::map<std::string, Reply> replies_;
};

testenv::FakeUpstream* ProbeTest::upstream_ = nullptr;
std::mutex ProbeTest::mutex_;
std::map<std::string, Reply> ProbeTest::replies_;

TEST_F(ProbeTest, SendsExactlyTheChatCompletionRequest) {
  ChannelRow row;
  row.key = "sk-abc 123";
  row.baseUrl = upstreamUrl("exact");
  std::int64_t id = insertChannel(row);

  ProbeAnswer a = probe(id);
  expectEnvelopeShape(a);
  EXPECT_TRUE(a.success) << a.body;
  EXPECT_EQ(a.message, "");

  auto requests = requestsUnder("exact");
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/exact/v1/chat/completions");
  EXPECT_EQ(r.body, R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],)"
                    R"("model":"gpt-4o-mini","stream":false})");
  EXPECT_EQ(r.body.size(), 98u);

  std::vector<std::string> names;
  for (auto& [name, value] : r.headers) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Content-Length",
                                             "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-abc 123");
  EXPECT_EQ(r.Header("Content-Length"), "98");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(upstream_->Port()));
  EXPECT_FALSE(r.Header("User-Agent").value_or("").empty());
}

TEST_F(ProbeTest, SendsAKeyOfBlanksAsStored) {
  ChannelRow row;
  row.key = "   ";
  row.baseUrl = upstreamUrl("blankkey");
  ProbeAnswer a = probe(insertChannel(row));
  EXPECT_TRUE(a.success) << a.body;
  auto requests = requestsUnder("blankkey");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer    \r\n"), std::string::npos)
      << requests[0].head;
}

TEST_F(ProbeTest, ChoosesTheModel) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::string> testModel;
    std::optional<std::string> models;
    const char* encodedModel;  // as it must stand in the body
  } cases[] = {
      {"query-wins", "?model=gpt-4o", "tm", "m1,m2", R"("gpt-4o")"},
      {"query-trimmed", "?model=%20%09gpt-4o%0A%20", "tm", "m1", R"("gpt-4o")"},
      {"query-unicode-blanks", "?model=%E3%80%80x%C2%A0", std::nullopt, "", R"("x")"},
      {"query-first-occurrence", "?model=a&model=b", std::nullopt, "", R"("a")"},
      {"query-plus-is-blank", "?model=+a+", std::nullopt, "", R"("a")"},
      {"query-only-blanks", "?model=%20%20", " tm ", "m1", R"(" tm ")"},
      {"query-empty", "?model=", std::nullopt, "m1", R"("m1")"},
      {"test-model-untrimmed", "", "\ttm ", "m1", R"("\ttm ")"},
      {"test-model-empty", "", "", " m1 ,m2", R"("m1")"},
      {"models-leading-comma", "", std::nullopt, ", ,  m2 , m3,", R"("m2")"},
      {"models-blank", "", std::nullopt, " , ", R"("gpt-4o-mini")"},
      {"all-empty", "", "", "", R"("gpt-4o-mini")"},
      {"all-null", "", std::nullopt, std::nullopt, R"("gpt-4o-mini")"},
      {"escaped", "?model=a%3Cb%E2%80%A8%22c%5C", std::nullopt, "", R"("a\u003cb\u2028\"c\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRow row;
    row.baseUrl = upstreamUrl(c.name);
    row.testModel = c.testModel;
    row.models = c.models;
    ProbeAnswer a = probe(insertChannel(row), c.query);
    EXPECT_TRUE(a.success) << a.body;
    auto requests = requestsUnder(c.name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, bodyFor(c.encodedModel));
    // 87 bytes and the encoded model without its quotation marks.
    EXPECT_EQ(requests[0].body.size(), 87 + std::string_view(c.encodedModel).size() - 2);
  }
}

TEST_F(ProbeTest, JoinsTheBaseUrlAndThePath) {
  struct Case {
    const char* segment;
    const char* suffix;  // after the segment in the base URL
    const char* target;  // what the upstream receives
  } cases[] = {
      {"join1", "", "/join1/v1/chat/completions"},
      {"join2", "/", "/join2/v1/chat/completions"},
      {"join3", "/v1", "/join3/v1/v1/chat/completions"},
      {"join4", "/v1/", "/join4/v1/v1/chat/completions"},
      {"join5", "//", "/join5//v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    ChannelRow row;
    row.baseUrl = upstreamUrl(c.segment) + c.suffix;
    EXPECT_TRUE(probe(insertChannel(row)).success);
    auto requests = requestsUnder(c.segment);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
  // A base URL that is the bare upstream address, with and without its slash.
  for (std::string base : {upstream_->BaseUrl(), upstream_->BaseUrl() + "/"}) {
    SCOPED_TRACE(base);
    std::size_t before = upstream_->Requests().size();
    ChannelRow row;
    row.baseUrl = base;
    EXPECT_TRUE(probe(insertChannel(row)).success);
    auto requests = upstream_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/v1/chat/completions");
  }
}

// A base URL whose path holds characters an address may not hold as they are parses all the
// same; they are sent percent-encoded.
TEST_F(ProbeTest, SendsABaseUrlWithUnsafeCharactersPercentEncoded) {
  struct Case {
    const char* segment;
    const char* suffix;  // after the segment in the base URL
    const char* target;  // what the upstream receives
  } cases[] = {
      {"unsafe1", "/my channel", "/unsafe1/my%20channel/v1/chat/completions"},
      {"unsafe2", "/渠道", "/unsafe2/%E6%B8%A0%E9%81%93/v1/chat/completions"},
      {"unsafe3", "/a|b", "/unsafe3/a%7Cb/v1/chat/completions"},
      {"unsafe4", "/{tenant}/", "/unsafe4/%7Btenant%7D/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    ChannelRow row;
    row.baseUrl = upstreamUrl(c.segment) + c.suffix;
    ProbeAnswer a = probe(insertChannel(row));
    EXPECT_TRUE(a.success) << a.body;
    auto requests = requestsUnder(c.segment);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
}

TEST_F(ProbeTest, ParsesTheIdAndLooksTheChannelUp) {
  ChannelRow seven;
  seven.id = 7;
  seven.baseUrl = upstreamUrl("seven");
  db_->Exec("DELETE FROM channels WHERE id = 7");
  insertChannel(seven);

  struct Case {
    const char* id;
    const char* body;  // the whole answer, where it is fixed
    bool probesSeven;
  } cases[] = {
      {"abc", R"({"message":"无效的渠道ID","success":false,"time":0})", false},
      {"1.5", R"({"message":"无效的渠道ID","success":false,"time":0})", false},
      {"7a", R"({"message":"无效的渠道ID","success":false,"time":0})", false},
      {"%207", R"({"message":"无效的渠道ID","success":false,"time":0})", false},
      {"99999999999999999999", R"({"message":"无效的渠道ID","success":false,"time":0})", false},
      {"424242", R"({"message":"渠道不存在: record not found","success":false,"time":0})", false},
      {"-7", R"({"message":"渠道不存在: record not found","success":false,"time":0})", false},
      {"0", R"({"message":"渠道不存在: record not found","success":false,"time":0})", false},
      {"7", nullptr, true},
      {"+7", nullptr, true},
      {"007", nullptr, true},
  };
  std::size_t probed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProbeAnswer a = probe(c.id);
    EXPECT_EQ(a.status, 200);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.probesSeven) {
      EXPECT_TRUE(a.success) << a.body;
      ++probed;
    }
    EXPECT_EQ(requestsUnder("seven").size(), probed);
  }
}

// Every way a probe can fail, each row on a channel of its own. The rows run at the same time,
// so the ones that wait out the 30-second limit cost it once, alongside the others, while the
// service keeps serving other requests.
TEST_F(ProbeTest, ReportsEveryFailure) {
  int closedPort = testenv::FreePort();
  Reply gzipped = Reply::Json(503, "upstream overloaded, try later");
  gzipped.gzip = true;
  Reply gzippedOk = Reply::Json(200, R"({"choices":[{"index":0}]})");
  gzippedOk.gzip = true;
  Reply endless = Reply::Json(200, "");
  endless.framing = Reply::Framing::kEndless;
  Reply cutShort = Reply::Json(200, R"({"choices":[{"index":0,"message":"hello there"}]})");
  cutShort.framing = Reply::Framing::kCutShort;
  Reply hang;
  hang.neverAnswer = true;
  // One byte a second: the time limit strikes while the body is still coming.
  Reply drip = testenv::FakeUpstream::DefaultReply();
  drip.dripEvery = std::chrono::seconds(1);
  // Said to be gzip, but is not.
  Reply badGzip = Reply::Json(200, R"({"choices":[]} is not gzip)");
  badGzip.headers.emplace_back("Content-Encoding", "gzip");
  // A 300 or 305 with a Location is an answer like any other, not a redirect.
  Reply multipleChoices = Reply::Redirect(300, "/elsewhere");
  multipleChoices.body = "pick one";
  Reply useProxy = Reply::Redirect(305, "http://127.0.0.1:9/");
  useProxy.body = "use proxy";
  // Long bodies are quoted by their start and their size.
  std::string controlBytes(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < controlBytes.size(); ++i) {
    controlBytes[i] = static_cast<char>(i % 0x20);
  }
  std::string wide;  // 2000 characters of three bytes: the 1366th would end past 4 KiB
  for (int i = 0; i < 2000; ++i) {
    wide += "错";
  }
  Reply longGzip = Reply::Json(502, std::string(100000, 'y'));
  longGzip.gzip = true;
  longGzip.framing = Reply::Framing::kChunked;
  Reply sse = Reply::Json(200,
                          "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
                          "data: [DONE]\n\n");
  sse.headers = {{"Content-Type", "text/event-stream"}};

  struct Case {
    std::string name;
    ChannelRow channel;  // a base URL of "@" stands for the upstream under the row's name
    std::optional<Reply> reply;
    bool success;
    std::string message;
    bool wholeMessage;     // else `message` is how it begins
    bool reachesUpstream;  // whether the upstream sees a request
    double minTime = 0;
  };
  auto at = [](std::optional<std::string> base, std::string key = "sk-test") {
    ChannelRow row;
    row.key = std::move(key);
    row.baseUrl = std::move(base);
    return row;
  };
  std::vector<Case> cases = {
      {"empty-key", at("@", ""), {}, false, "渠道密钥为空", true, false},
      {"empty-key-and-base", at("", ""), {}, false, "渠道密钥为空", true, false},
      {"null-base", at(std::nullopt), {}, false, "渠道地址为空", true, false},
      {"empty-base", at(""), {}, false, "渠道地址为空", true, false},
      {"unparsable",
       at("http://[::1"),
       {},
       false,
       R"(创建请求失败: parse "http://[::1/v1/chat/completions": )",
       false,
       false},
      {"unparsable-password",
       at("http://user:s3cret@[zz"),
       {},
       false,
       R"(创建请求失败: parse "http://user:***@[zz/v1/chat/completions": )",
       false,
       false},
      {"refused",
       at("http://127.0.0.1:" + std::to_string(closedPort)),
       {},
       false,
       "请求失败: Post \"http://127.0.0.1:" + std::to_string(closedPort) +
           "/v1/chat/completions\": ",
       false,
       false},
      {"ftp-scheme",
       at("ftp://127.0.0.1/x"),
       {},
       false,
       R"(请求失败: Post "ftp://127.0.0.1/x/v1/chat/completions": unsupported protocol scheme "ftp")",
       true,
       false},
      {"no-scheme",
       at("upstream.invalid/x"),
       {},
       false,
       R"(请求失败: Post "upstream.invalid/x/v1/chat/completions": )",
       false,
       false},
      {"key-line-break", at("@", "sk-a\r\nX-Injected: 1"), {}, false, "请求失败: ", false, false},
      {"status-401", at("@"), Reply::Json(401, R"({"error":{"message":"bad key"}})"), false,
       R"(API 返回错误 (状态码: 401): {"error":{"message":"bad key"}})", true, true},
      {"status-500-text", at("@"), Reply::Json(500, "line one\nline two <b>&</b> 100%"), false,
       "API 返回错误 (状态码: 500): line one\nline two <b>&</b> 100%", true, true},
      {"status-503-gzip", at("@"), gzipped, false,
       "API 返回错误 (状态码: 503): upstream overloaded, try later", true, true},
      {"status-201", at("@"), Reply::Json(201, ""), false, "API 返回错误 (状态码: 201): ", true,
       true},
      {"status-300", at("@"), multipleChoices, false, "API 返回错误 (状态码: 300): pick one", true,
       true},
      {"status-305", at("@"), useProxy, false, "API 返回错误 (状态码: 305): use proxy", true, true},
      {"status-500-10mib", at("@"), Reply::Json(500, controlBytes), false,
       "API 返回错误 (状态码: 500): " + controlBytes.substr(0, 4096) + "…(共 10485760 字节)", true,
       true},
      {"status-500-4kib", at("@"), Reply::Json(500, std::string(4096, 'a')), false,
       "API 返回错误 (状态码: 500): " + std::string(4096, 'a'), true, true},
      {"status-500-wide", at("@"), Reply::Json(500, wide), false,
       "API 返回错误 (状态码: 500): " + wide.substr(0, 1365 * 3) + "…(共 6000 字节)", true, true},
      {"status-502-gzip-long", at("@"), longGzip, false,
       "API 返回错误 (状态码: 502): " + std::string(4096, 'y') + "…(共 100000 字节)", true, true},
      {"choices-null", at("@"), Reply::Json(200, R"({"choices":null})"), true, "", true, true},
      {"choices-and-error", at("@"), Reply::Json(200, R"({"error":"x","choices":[]})"), true, "",
       true, true},
      {"choices-gzip", at("@"), gzippedOk, true, "", true, true},
      {"error-null", at("@"), Reply::Json(200, R"({"error":null})"), false, "API 错误: <nil>", true,
       true},
      {"error-object", at("@"),
       Reply::Json(
           200,
           R"({"error":{"type":"insufficient_quota","message":"quota exceeded","code":null}})"),
       false, "API 错误: map[code:<nil> message:quota exceeded type:insufficient_quota]", true,
       true},
      {"error-text", at("@"), Reply::Json(200, R"({"error":"bad key"})"), false,
       "API 错误: bad key", true, true},
      {"error-number", at("@"), Reply::Json(200, R"({"error":401})"), false, "API 错误: 401", true,
       true},
      {"empty-object", at("@"), Reply::Json(200, "{}"), false, "响应格式异常", true, true},
      {"json-null", at("@"), Reply::Json(200, " null "), false, "响应格式异常", true, true},
      {"other-members", at("@"), Reply::Json(200, R"({"Choices":[],"ERROR":1})"), false,
       "响应格式异常", true, true},
      {"empty-body", at("@"), Reply::Json(200, ""), false, "解析响应失败: ", false, true},
      {"array", at("@"), Reply::Json(200, R"([{"choices":[]}])"), false, "解析响应失败: ", false,
       true},
      {"sse", at("@"), sse, false, "解析响应失败: ", false, true},
      {"trailing-text", at("@"), Reply::Json(200, R"({"choices":[]} x)"), false,
       "解析响应失败: ", false, true},
      {"body-over-cap", at("@"), endless, false, "读取响应失败: ", false, true},
      {"cut-short", at("@"), cutShort, false, "读取响应失败: ", false, true},
      {"bad-gzip", at("@"), badGzip, false, "读取响应失败: ", false, true},
      {"drip", at("@"), drip, false, "读取响应失败: ", false, true, 30.0},
      {"never-answers", at("@"), hang, false, "请求失败: ", false, true, 30.0},
  };

  std::vector<std::int64_t> ids;
  for (auto& c : cases) {
    if (c.channel.baseUrl == "@") {
      c.channel.baseUrl = upstreamUrl(c.name);
    }
    if (c.reply) {
      replyFor(c.name, *c.reply);
    }
    ids.push_back(insertChannel(c.channel));
  }
  std::vector<std::future<ProbeAnswer>> answers;
  for (std::int64_t id : ids) {
    answers.push_back(std::async(std::launch::async, [id] { return probe(id); }));
  }
  // Meanwhile the service goes on serving others: while the probes that wait out their time
  // limit are under way, the channel list and a probe of a healthy upstream keep answering.
  ChannelRow healthy;
  healthy.baseUrl = upstreamUrl("healthy");
  const std::int64_t healthyId = insertChannel(healthy);
  auto slowOnesRunning = [&] {
    return std::ranges::any_of(answers, [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
  };
  for (const char* slow : {"drip", "never-answers"}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requestsUnder(slow).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(requestsUnder(slow).empty()) << slow;
  }
  int servedMeanwhile = 0;
  while (slowOnesRunning()) {
    testenv::HttpRequest list;
    list.target = "/api/channels";
    list.headers = {{"Cookie", cookie_}};
    auto listed = testenv::Send(list, 8080, "127.0.0.1", std::chrono::seconds(5));
    EXPECT_TRUE(listed.status == 200 && listed.body.ends_with(R"(],"success":true})"))
        << listed.body.substr(0, 300);
    EXPECT_TRUE(probe(healthyId).success);
    ++servedMeanwhile;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(servedMeanwhile, 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ProbeAnswer a = answers[i].get();
    expectEnvelopeShape(a);
    EXPECT_EQ(a.success, c.success) << a.body;
    EXPECT_LT(a.body.size(), 64u * 1024) << "a long upstream body is quoted by its start";
    EXPECT_EQ(a.message.find("s3cret"), std::string::npos);
    if (c.wholeMessage) {
      EXPECT_EQ(a.message, c.message);
    } else {
      EXPECT_TRUE(a.message.starts_with(c.message)) << a.message;
      EXPECT_GT(a.message.size(), c.message.size()) << "no cause after the prefix";
    }
    EXPECT_GE(a.time, c.minTime);
    EXPECT_EQ(requestsUnder(c.name).empty(), !c.reachesUpstream);
    auto [responseTime, testTime] = recorded(ids[i]);
    if (c.success) {
      EXPECT_EQ(responseTime, static_cast<std::int64_t>(a.time * 1000 + 0.5));
    } else {
      EXPECT_EQ(responseTime, 777) << "a failed probe records nothing";
      EXPECT_EQ(testTime, 888);
    }
  }
  // The key stays out of every message, also when the client refuses it, and so does a
  // password in an address.
  EXPECT_EQ(server_->Stdout().find("X-Injected"), std::string::npos);
  EXPECT_EQ(server_->Stdout().find("s3cret"), std::string::npos);
}

TEST_F(ProbeTest, RecordsTheTimeOfASuccessfulProbe) {
  Reply late = testenv::FakeUpstream::DefaultReply();
  late.delay = std::chrono::milliseconds(250);
  replyFor("record", late);
  ChannelRow row;
  row.baseUrl = upstreamUrl("record");
  std::int64_t id = insertChannel(row);

  std::int64_t before = unixNow();
  ProbeAnswer a = probe(id);
  std::int64_t after = unixNow();
  expectEnvelopeShape(a);
  ASSERT_TRUE(a.success) << a.body;
  EXPECT_GE(a.time, 0.25);
  auto [responseTime, testTime] = recorded(id);
  EXPECT_EQ(static_cast<double>(responseTime) / 1000.0, a.time);
  EXPECT_GE(testTime, before);
  EXPECT_LE(testTime, after);
}

TEST_F(ProbeTest, AnswersSuccessWhenTheRecordingFails) {
  ChannelRow row;
  row.baseUrl = upstreamUrl("norecord");
  std::int64_t id = insertChannel(row);
  std::string user = std::string("'") + testenv::PrivateMariaDb::kUser + "'@'127.0.0.1'";
  db_->Exec("REVOKE UPDATE ON channels FROM " + user);
  ProbeAnswer a = probe(id);
  db_->Exec("GRANT UPDATE ON channels TO " + user);

  expectEnvelopeShape(a);
  EXPECT_TRUE(a.success) << a.body;
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(recorded(id), std::make_pair(std::int64_t{777}, std::int64_t{888}));
  EXPECT_EQ(requestsUnder("norecord").size(), 1u);
}

// Whether this process runs as root in a network namespace other than its parent's (as
// tests/support/in-netns.sh starts it), where it may add addresses to the loopback device.
bool inPrivateNetworkNamespace() {
  // clang-format off
  struct stat own{};
  struct stat parent{};
  // clang-format on
  std::string parentNs = "/proc/" + std::to_string(getppid()) + "/ns/net";
  return geteuid() == 0 && stat("/proc/self/ns/net", &own) == 0 &&
         stat(parentNs.c_str(), &parent) == 0 && own.st_ino != parent.st_ino;
}

// A probe of an upstream on a public address may not be redirected to a non-public one: the
// "public" upstreams stand on documentation addresses added to this namespace's loopback device,
// and the loopback upstream that the redirects aim at must see none of them.
TEST_F(ProbeTest, RefusesRedirectsFromAPublicUpstreamToNonPublicAddresses) {
  if (!inPrivateNetworkNamespace()) {
    GTEST_SKIP() << "needs root in a network namespace of its own (tests/support/in-netns.sh) to "
                    "add documentation addresses to the loopback device";
  }
  for (const char* address : {"198.51.100.7", "198.51.100.8"}) {
    std::string add = fmt::format(
        "ip addr add {}/32 dev lo 2>/dev/null || ip addr show dev lo | "
        "grep -q 'inet {}/'",
        address, address);
    ASSERT_EQ(std::system(add.c_str()), 0) << add;
  }
  testenv::FakeUpstream local("127.0.0.1");
  testenv::FakeUpstream publicUp("198.51.100.7");
  testenv::FakeUpstream otherPublic("198.51.100.8");
  const std::string localPort = std::to_string(local.Port());
  // Where each case's first answer redirects to.
  const std::map<std::string, std::string> redirects = {
      {"to-loopback", local.BaseUrl() + "/reached"},
      {"to-localhost", "http://localhost:" + localPort + "/reached"},
      {"to-mapped", "http://[::ffff:127.0.0.1]:" + localPort + "/reached"},
      {"to-unspecified", "http://0.0.0.0:" + localPort + "/reached"},
      {"to-public-then-loopback", otherPublic.BaseUrl() + "/to-loopback"},
      {"to-public", otherPublic.BaseUrl() + "/answer"},
      {"on-the-same-host", "/answer"},
  };
  auto redirectOrAnswer = [&](const RecordedRequest& r) {
    std::string segment = r.target.substr(1, r.target.find('/', 1) - 1);
    auto found = redirects.find(segment);
    return found == redirects.end() ? testenv::FakeUpstream::DefaultReply()
                                    : Reply::Redirect(307, found->second);
  };
  publicUp.OnRequest(redirectOrAnswer);
  otherPublic.OnRequest(redirectOrAnswer);
  // An upstream of the operator's own network may redirect within it.
  local.OnRequest([&](const RecordedRequest& r) {
    return r.target.starts_with("/internal/") ? Reply::Redirect(302, "/answer")
                                              : testenv::FakeUpstream::DefaultReply();
  });
  auto channelAt = [](const std::string& base) {
    ChannelRow row;
    row.baseUrl = base;
    return insertChannel(row);
  };
  // First a probe of the internal upstream, so that a pooled connection to it is at hand.
  ProbeAnswer internal = probe(channelAt(local.BaseUrl() + "/internal"));
  EXPECT_TRUE(internal.success) << internal.body;
  ASSERT_EQ(local.Requests().size(), 2u);

  struct Case {
    std::string name;
    bool refused;
  };
  std::vector<Case> cases = {
      {"to-loopback", true},
      {"to-localhost", true},
      {"to-mapped", true},
      {"to-unspecified", true},
      {"to-public-then-loopback", true},
      {"to-public", false},
      {"on-the-same-host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = publicUp.BaseUrl() + "/" + c.name;
    ProbeAnswer a = probe(channelAt(base));
    if (c.refused) {
      EXPECT_EQ(a.message, "请求失败: Post \"" + base +
                               "/v1/chat/completions\": redirect to a non-public address refused");
    } else {
      EXPECT_TRUE(a.success) << a.body;
    }
  }
  EXPECT_EQ(local.Requests().size(), 2u) << local.Requests().back().target;
}

int threadCount(int pid) {
  int n = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// Two hundred probes waiting on a slow upstream hold no thread each, and the channel list
// keeps answering meanwhile.
TEST_F(ProbeTest, ManyProbesAtOnceHoldNoThreads) {
  constexpr int kProbes = 200;
  Reply slow = testenv::FakeUpstream::DefaultReply();
  slow.delay = std::chrono::seconds(1);
  replyFor("slow", slow);
  ChannelRow row;
  row.baseUrl = upstreamUrl("slow");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(insertChannel(row));
  }

  // Warm up: the first probe and the first list make whatever the server makes once.
  ASSERT_TRUE(probe(ids[0]).success);
  ASSERT_EQ(testenv::Get("/api/channels", {{"Cookie", cookie_}}).status, 200);
  std::size_t before = requestsUnder("slow").size();
  int threadsBefore = threadCount(server_->pid());

  std::vector<std::future<ProbeAnswer>> answers;
  for (int i = 0; i < kProbes; ++i) {
    answers.push_back(
        std::async(std::launch::async, [id = ids[i % ids.size()]] { return probe(id); }));
  }
  std::vector<int> listStatuses;
  std::vector<bool> listBodies;
  int threadsDuring = 0;
  auto allAnswered = [&] {
    return std::ranges::all_of(answers, [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // Until the upstream holds every probe (or they all ended some other way).
  do {
    auto list = testenv::Get("/api/channels", {{"Cookie", cookie_}});
    listStatuses.push_back(list.status);
    listBodies.push_back(list.body.starts_with(R"({"data":[{"id":)") &&
                         list.body.ends_with(R"(],"success":true})"));
    threadsDuring = std::max(threadsDuring, threadCount(server_->pid()));
  } while (!upstream_->WaitForRequests(before + kProbes, std::chrono::milliseconds(0)) &&
           !allAnswered());
  threadsDuring = std::max(threadsDuring, threadCount(server_->pid()));
  for (auto& f : answers) {
    ProbeAnswer a = f.get();
    EXPECT_TRUE(a.success) << a.body;
    EXPECT_GE(a.time, 1.0);
  }
  EXPECT_EQ(requestsUnder("slow").size(), before + kProbes);
  for (std::size_t i = 0; i < listStatuses.size(); ++i) {
    EXPECT_EQ(listStatuses[i], 200);
    EXPECT_TRUE(listBodies[i]);
  }
  // No thread per probe: the service's threads stay within their bound (an I/O thread and a
  // password worker per core and a few of its own when idle, and the database workers it starts
  // under load, up to its 20 connections), whatever the number of probes in flight.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(threadsBefore, 2 * cores + 8 + 20);
  EXPECT_LE(threadsDuring, threadsBefore + 20);
}

}  // namespace

namespace {

TEST_F(ProbeTest, TheChannelListHidesAPasswordInTheBaseUrlThatTheProbeStillUses) {
  // The upstream on 127.0.0.1 under "userinfo", reached with a password in the base URL.
  const std::string hostPort = upstream_->BaseUrl().substr(std::string("http://").size());
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"http://user:s3cret@" + hostPort + "/userinfo", "http://user:***@" + hostPort + "/userinfo"},
      // A password that ends the authority early is hidden up to the last "@".
      {"http://user:s3/cr#et@" + hostPort + "/userinfo",
       "http://user:***@" + hostPort + "/userinfo"},
      // No password: shown as stored.
      {"http://user@" + hostPort + "/userinfo", "http://user@" + hostPort + "/userinfo"},
      {"http://" + hostPort + "/userinfo", "http://" + hostPort + "/userinfo"},
      // An "@" after the authority might end a password holding "/": hidden up to it.
      {"http://" + hostPort + "/userinfo/a@b", "http://127.0.0.1:***@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    db_->Exec("DELETE FROM channels WHERE base_url LIKE '%/userinfo%'");
    ChannelRow row;
    row.baseUrl = c.stored;
    std::int64_t id = insertChannel(row);
    auto list = testenv::Get("/api/channels", {{"Cookie", cookie_}});
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find(R"("base_url":")" + c.shown + R"(")"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("s3"), std::string::npos) << list.body;
    EXPECT_EQ(db_->Scalar("SELECT base_url FROM channels WHERE id = " + std::to_string(id)),
              c.stored);
  }
  // The probe sends to the address as stored.
  db_->Exec("DELETE FROM channels WHERE base_url LIKE '%/userinfo%'");
  ChannelRow row;
  row.baseUrl = cases[0].stored;
  std::size_t before = requestsUnder("userinfo").size();
  ProbeAnswer a = probe(insertChannel(row));
  EXPECT_TRUE(a.success) << a.body;
  EXPECT_EQ(requestsUnder("userinfo").size(), before + 1);
}

TEST_F(ProbeTest, TheTestButtonShowsALongErrorWholeAndTheHistoryKeepsItsStart) {
  // A 200 answer whose error is 300,000 bytes of a two-byte character.
  std::string error;
  for (int i = 0; i < 150'000; ++i) {
    error += "é";
  }
  replyFor("longerror", Reply::Json(200, R"({"error":")" + error + R"("})"));
  ChannelRow row;
  row.baseUrl = upstreamUrl("longerror");
  std::int64_t id = insertChannel(row);
  ProbeAnswer a = probe(id);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(a.message, "API 错误: " + error);

  auto history = testenv::Get("/api/channels/history", {{"Cookie", cookie_}});
  auto parsed = json::Parse(history.body);
  ASSERT_TRUE(parsed && parsed->Is<json::Object>()) << history.body.substr(0, 200);
  const auto& envelope = *parsed->As<json::Object>();
  ASSERT_TRUE(envelope.contains("data") && envelope.at("data").Is<json::Object>());
  const auto& byChannel = *envelope.at("data").As<json::Object>();
  auto entries = byChannel.find(std::to_string(id));
  ASSERT_NE(entries, byChannel.end());
  const auto& last = entries->second.As<json::Array>()->back();
  const std::string& kept = *last.As<json::Array>()->at(3).As<std::string>();
  EXPECT_LE(kept.size(), 120u);
  EXPECT_TRUE(a.message.starts_with(kept)) << kept;
  EXPECT_TRUE(kept.ends_with("é")) << "cut inside a character: " << kept;
}

}  // namespace
