// The check of one model of a channel, POST /api/channel/:id/models/test, and the rate-limit
// headroom of the probe's answers, against the real binary, a fake upstream on loopback and a
// private MariaDB: what the upstream receives, what is (and is not) recorded, the answer, and
// the headroom in /metrics and GET /api/channels/headroom.

#include <gtest/gtest.h>

#include <cstdint>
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

using testenv::RecordedRequest;
using testenv::Reply;

// Drives one running service against five seeded channels, where the first path segment of a
// channel's base URL picks what the fake upstream answers, so a channel's id decides how its probe
// ends. Checks go in through the HTTP API; results are read back from the upstream's recorded
// requests, the channel rows, the history answer and the metrics text. Server, database and
// upstream serve the whole suite, so history entries, counters and recorded requests pile up from
// test to test. Tests therefore compare request counts before and after, and some expectations
// rest on the order in which the tests are declared.
constexpr const char* kToken = "model-check-scrape-token";

// A decoded answer; null when the body is not a JSON object.
std::optional<json::Object> objectOf(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->Is<json::Object>()) {
    return std::nullopt;
  }
  // Returned by value, because the parsed document it points into ends with this function.
  return *parsed->As<json::Object>();
}

// An absent member and one that is not a string both give "", so comparing with "" cannot tell
// them apart; where presence matters, the tests check it with `contains`.
std::string textOf(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->second.Is<std::string>() ? *it->second.As<std::string>() : "";
}

// A number member as a double, whether written as an integer or not; nothing when absent or
// not a number.
std::optional<double> numberOf(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) {
    return std::nullopt;
  }
  // The parsed value holds integers and doubles as different types, so both must be tried: 499 is
  // found here, 0.12 by the next test. Either way callers compare doubles.
  if (const auto* i = it->second.As<std::int64_t>()) {
    return static_cast<double>(*i);
  }
  if (const auto* d = it->second.As<double>()) {
    return *d;
  }
  return std::nullopt;
}

// Has its own set-up in place of the base's, since the channel rows and the metrics token have to
// be there before the server starts. The database, cookie and server it fills are the members
// inherited from ServiceSuite.
class ModelCheck : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    // The upstream comes first because its base URL is written into the channel rows below.
    upstream_ = std::make_unique<testenv::FakeUpstream>();
    upstream_->OnRequest(route);
    db_ = std::make_unique<testenv::PrivateMariaDb>();
    db_->Start();
    const std::string base = upstream_->BaseUrl();
    // The odd figures 777/1000 and 555/2000 are marks: a check that wrote to the row would replace
    // them. Channel 1 lists two models and has no test_model, while channel 5 has a test_model
    // that differs from its listed one, so each source of the model name can be told from the
    // other.
    db_->Exec(
        "INSERT INTO channels (id, type, `key`, name, status, base_url, models, test_model,"
        " response_time, test_time) VALUES"
        " (1, 1, 'sk-1', 'models', 1, '" +
        base +
        "/ok', 'gpt-4o,claude-3', NULL, 777, 1000),"
        " (2, 1, 'sk-2', 'missing model', 1, '" +
        base +
        "/nomodel', 'gone-model', NULL, 555, 2000),"
        " (3, 1, 'sk-3', 'limited', 1, '" +
        base +
        "/limits', '', NULL, 0, 0),"
        " (4, 1, 'sk-4', 'exhausted', 1, '" +
        base +
        "/exhausted', '', NULL, 0, 0),"
        " (5, 1, 'sk-5', 'tested by hand', 1, '" +
        base + "/ok', 'listed', 'preferred', 0, 0)");
    cookie_ = testenv::SignedInCookie(*db_);
    auto env = db_->ServiceEnv();
    // The scrape presents this same token as its bearer credential, so it must be in the
    // environment the server starts with.
    env["METRICS_TOKEN"] = kToken;
    server_ = std::make_unique<testenv::ServerProcess>();
    server_->Start(env);
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The base's tear-down goes first, so the upstream that the channels point at is the last to
    // be released.
    ServiceSuite::TearDownTestSuite();
    upstream_.reset();
  }

  // The base URL's first segment picks the answer.
  static Reply route(const RecordedRequest& request) {
    // The seeded base URLs end without a slash and the service appends its own path, so channel 1
    // asks for /ok/v1/chat/completions. The prefixes below end in a slash to match a whole
    // segment; /ok falls through to the default reply.
    const std::string_view target = request.target;
    if (target.starts_with("/nomodel/")) {
      return Reply::Json(
          404,
          R"({"error":{"message":"The model `gone-model` does not exist","type":"invalid_request_error","code":"model_not_found"}})");
    }
    if (target.starts_with("/limits/")) {
      Reply reply = testenv::FakeUpstream::DefaultReply();
      reply.headers.emplace_back("x-ratelimit-limit-requests", "500");
      // Spelled in mixed case, unlike its neighbours, so 499 shows up in the results only if
      // header names are matched without regard to case.
      reply.headers.emplace_back("X-RateLimit-Remaining-Requests", "499");
      reply.headers.emplace_back("x-ratelimit-remaining-tokens", "149990");
      reply.headers.emplace_back("x-ratelimit-reset-requests", "120ms");
      // A duration of several units: 3600 + 120 + 3.5 gives the 3723.5 seconds expected later.
      reply.headers.emplace_back("x-ratelimit-reset-tokens", "1h2m3.5s");
      return reply;
    }
    if (target.starts_with("/exhausted/")) {
      Reply reply = Reply::Json(
          429, R"({"error":{"message":"Rate limit reached","type":"requests","code":null}})");
      // No header for tokens is sent here, so this channel also shows how an unknown figure is
      // reported.
      reply.headers.emplace_back("x-ratelimit-remaining-requests", "0");
      reply.headers.emplace_back("x-ratelimit-reset-requests", "20s");
      return reply;
    }
    return testenv::FakeUpstream::DefaultReply();
  }

  // The query is appended as it is, so the caller supplies the question mark and any
  // percent-encoding.
  static testenv::HttpResponse checkModel(const std::string& id, const std::string& query = "") {
    return testenv::Request("POST", "/api/channel/" + id + "/models/test" + query, "",
                            {{"Cookie", cookie_}});
  }

  // Gives response_time and test_time, in that order, as text. `at(0)` throws if the channel has
  // no row.
  static std::vector<std::optional<std::string>> row(int id) {
    return db_
        ->Query("SELECT response_time, test_time FROM channels WHERE id = " + std::to_string(id))
        .at(0);
  }

  // The kinds and classes of the channel's history entries, as "kind/class", oldest first.
  static std::vector<std::string> historyOf(int id) {
    auto answer = objectOf(testenv::Get("/api/channels/history", {{"Cookie", cookie_}}).body);
    std::vector<std::string> out;
    // An unusable answer gives an empty list, so the caller's comparison fails and the test run
    // goes on.
    if (!answer || !answer->contains("data")) {
      return out;
    }
    // The answer's data is an object keyed by the channel id as a string; a channel without a key
    // there has no entries.
    const auto* byChannel = answer->at("data").As<json::Object>();
    auto found = byChannel->find(std::to_string(id));
    if (found == byChannel->end()) {
      return out;
    }
    for (const auto& entry : *found->second.As<json::Array>()) {
      const auto& e = *entry.As<json::Array>();
      // An entry is an array read by position: the kind is at 5 and the class at 4, so they are
      // swapped to give "kind/class".
      out.push_back(*e.at(5).As<std::string>() + "/" + *e.at(4).As<std::string>());
    }
    return out;
  }

  static std::string scrape() {
    auto r = testenv::Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  // Copies of the matching requests since the suite began, not just those of the running test;
  // callers take the size beforehand or look at the last one.
  static std::vector<RecordedRequest> requestsUnder(std::string_view prefix) {
    std::vector<RecordedRequest> found;
    for (auto& r : upstream_->Requests()) {
      if (r.target.starts_with(prefix)) {
        found.push_back(r);
      }
    }
    return found;
  }

  static inline std::unique_ptr<testenv::FakeUpstream> upstream_;
};

TEST_F(ModelCheck, ProbesTheModelAskedForAsTheTestButtonDoesWithoutWritingTheRow) {
  auto before = requestsUnder("/ok/").size();
  // The encoded spaces around the name must be trimmed: the answer and the upstream's request both
  // have to say "claude-3". It is also the second listed model, so falling back to the first would
  // show.
  auto response = checkModel("1", "?model=%20claude-3%20");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  auto answer = objectOf(response.body);
  ASSERT_TRUE(answer) << response.body;
  // `As` gives null for another type, so it is tested before it is dereferenced.
  EXPECT_EQ(answer->at("success").As<bool>() != nullptr && *answer->at("success").As<bool>(), true)
      << response.body;
  EXPECT_EQ(textOf(*answer, "message"), "");
  ASSERT_TRUE(numberOf(*answer, "time")) << response.body;
  EXPECT_GE(*numberOf(*answer, "time"), 0);
  ASSERT_TRUE(answer->contains("data") && answer->at("data").Is<json::Object>()) << response.body;
  const auto& data = *answer->at("data").As<json::Object>();
  EXPECT_EQ(textOf(data, "class"), "ok");
  EXPECT_EQ(textOf(data, "model"), "claude-3");
  // Class and model are the only members; adding one to the answer fails here.
  EXPECT_EQ(data.size(), 2u) << response.body;

  // Exactly the probe's request, for that model.
  auto sent = requestsUnder("/ok/");
  // One more than before: a check sends a single request and does not repeat it.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().target, "/ok/v1/chat/completions");
  EXPECT_EQ(sent.back().Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(
      sent.back().body,
      R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"claude-3","stream":false})");

  // The row keeps the test button's figures; the history has an entry of kind model.
  EXPECT_EQ(row(1), (std::vector<std::optional<std::string>>{"777", "1000"}));
  // Expects a single entry, so no earlier test may check channel 1. The next test does, which is
  // why this one has to stay ahead of it.
  EXPECT_EQ(historyOf(1), std::vector<std::string>{"model/ok"});
}

TEST_F(ModelCheck, ChoosesTheModelAsTheProbeDoesAndReportsTheFailureClass) {
  // The model is the one in the query, else the channel's test_model, else the first of its listed
  // models. A query of only spaces counts as none: channel 5 then gives "preferred", while channel
  // 1, without a test_model, gives "gpt-4o" from "gpt-4o,claude-3".
  struct Case {
    std::string id;
    std::string query;
    std::string model;  // asked of the upstream and answered in `data`
    std::string failureClass;
    bool success;
    std::string messageStart;
  } cases[] = {
      {"5", "", "preferred", "ok", true, ""},
      {"5", "?model=%20%20", "preferred", "ok", true, ""},
      {"1", "", "gpt-4o", "ok", true, ""},
      {"2", "", "gone-model", "model", false, "API 返回错误 (状态码: 404): {\"error\""},
      {"4", "?model=x", "x", "rate_limited", false, "API 返回错误 (状态码: 429): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + c.query);
    auto response = checkModel(c.id, c.query);
    auto answer = objectOf(response.body);
    ASSERT_TRUE(answer) << response.body;
    ASSERT_TRUE(answer->at("success").Is<bool>());
    EXPECT_EQ(*answer->at("success").As<bool>(), c.success);
    EXPECT_TRUE(textOf(*answer, "message").starts_with(c.messageStart)) << response.body;
    // A message is there exactly when the check failed. This also covers the successful cases,
    // whose empty messageStart would match any text above.
    EXPECT_EQ(textOf(*answer, "message").empty(), c.success);
    ASSERT_TRUE(answer->contains("data")) << response.body;
    const auto& data = *answer->at("data").As<json::Object>();
    EXPECT_EQ(textOf(data, "class"), c.failureClass);
    EXPECT_EQ(textOf(data, "model"), c.model);
    EXPECT_TRUE(numberOf(*answer, "time"));
  }
  // Neither a failed check nor a successful one touches the row: channel 2 keeps its marks and
  // channel 5 its zeros.
  EXPECT_EQ(row(2), (std::vector<std::optional<std::string>>{"555", "2000"}));
  EXPECT_EQ(row(5), (std::vector<std::optional<std::string>>{"0", "0"}));
  // The first "model" is the kind of entry, the second the failure class.
  EXPECT_EQ(historyOf(2), std::vector<std::string>{"model/model"});

  // Counted as model checks by class.
  const std::string text = scrape();
  // The 1 is the check of channel 2 above, the suite's one failure of this class. The series for
  // successes is looked for without its value, since that depends on which tests ran before: 3
  // from this test alone, 4 with the first one.
  EXPECT_NE(text.find(R"(tessavi_probes_total{class="model",kind="model",outcome="failure"} 1)"),
            std::string::npos)
      << text.substr(0, 4000);
  EXPECT_NE(text.find(R"(tessavi_probes_total{class="ok",kind="model",outcome="success"})"),
            std::string::npos);
}

TEST_F(ModelCheck, RefusesAnInvalidIdOrAMissingChannelWithoutProbing) {
  // Counts requests under every prefix, so a probe sent to any channel's upstream would show.
  const auto before = upstream_->Requests().size();
  EXPECT_EQ(checkModel("abc").body, R"({"message":"无效的渠道ID","success":false,"time":0})");
  // Must be refused as a whole; reading only the leading digits would check channel 1.
  EXPECT_EQ(checkModel("1.5").body, R"({"message":"无效的渠道ID","success":false,"time":0})");
  auto missing = objectOf(checkModel("999").body);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(textOf(*missing, "message").starts_with("渠道不存在: "))
      << textOf(*missing, "message");
  EXPECT_FALSE(missing->contains("data"));
  // An absent member gives an empty optional, which is not equal to 0, so this also demands that
  // "time" is there.
  EXPECT_EQ(numberOf(*missing, "time"), 0);
  EXPECT_EQ(upstream_->Requests().size(), before);
}

TEST_F(ModelCheck, IsBehindTheGateAndTheCrossSiteGuard) {
  const auto before = upstream_->Requests().size();
  EXPECT_EQ(testenv::Request("POST", "/api/channel/1/models/test", "").status, 302);
  EXPECT_EQ(testenv::Get("/api/channels/headroom").status, 302);
  // The cookie is valid, so the refusal can only come from the Sec-Fetch-Site header.
  auto crossSite = testenv::Request("POST", "/api/channel/1/models/test", "",
                                    {{"Cookie", cookie_}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(testenv::Get("/api/channel/1/models/test", {{"Cookie", cookie_}}).status, 404)
      << "a GET spends no tokens by accident";
  EXPECT_EQ(upstream_->Requests().size(), before);
}

TEST_F(ModelCheck, RateLimitHeadersOfTheProbesAnswersBecomeGaugesAndTheHeadroomAnswer) {
  // The test button's probe of a channel whose upstream sends the headers; a failed answer (429)
  // carries them too.
  ASSERT_EQ(testenv::Get("/api/channel/3/test", {{"Cookie", cookie_}}).status, 200);
  ASSERT_EQ(testenv::Get("/api/channel/4/test", {{"Cookie", cookie_}}).status, 200);

  const std::string text = scrape();
  struct Case {
    std::string series;
    std::optional<std::string> value;  // none: the series is not there
  } cases[] = {
      {R"(tessavi_channel_ratelimit_remaining_requests{id="3"})", "499"},
      {R"(tessavi_channel_ratelimit_remaining_tokens{id="3"})", "149990"},
      {R"(tessavi_channel_ratelimit_reset_requests_seconds{id="3"})", "0.12"},
      {R"(tessavi_channel_ratelimit_reset_tokens_seconds{id="3"})", "3723.5"},
      {R"(tessavi_channel_ratelimit_remaining_requests{id="4"})", "0"},
      {R"(tessavi_channel_ratelimit_reset_requests_seconds{id="4"})", "20"},
      {R"(tessavi_channel_ratelimit_remaining_tokens{id="4"})", std::nullopt},
      {R"(tessavi_channel_ratelimit_remaining_requests{id="1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    // The line break before and the space after tie the match to a whole series name at the start
    // of a line, so neither a comment line nor a longer name can match.
    auto at = text.find("\n" + c.series + " ");
    if (!c.value) {
      // A figure the upstream did not send has no series at all; a 0 would read as headroom used
      // up.
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
    // Steps over the line break, the series name and the space, to where the value begins; it runs
    // up to the next line break.
    auto start = at + 1 + c.series.size() + 1;
    EXPECT_EQ(text.substr(start, text.find('\n', start) - start), *c.value);
  }
  EXPECT_NE(text.find("# TYPE tessavi_channel_ratelimit_remaining_requests gauge\n"),
            std::string::npos);

  auto answer = objectOf(testenv::Get("/api/channels/headroom", {{"Cookie", cookie_}}).body);
  ASSERT_TRUE(answer && answer->contains("data"));
  const auto& byChannel = *answer->at("data").As<json::Object>();
  ASSERT_TRUE(byChannel.contains("3") && byChannel.contains("4"));
  EXPECT_FALSE(byChannel.contains("1")) << "its upstream sends no such headers";
  const auto& limited = *byChannel.at("3").As<json::Object>();
  EXPECT_EQ(numberOf(limited, "remaining_requests"), 499);
  EXPECT_EQ(numberOf(limited, "remaining_tokens"), 149990);
  EXPECT_EQ(numberOf(limited, "reset_requests_seconds"), 0.12);
  EXPECT_EQ(numberOf(limited, "reset_tokens_seconds"), 3723.5);
  // The time is compared with Unix seconds, where 1.6e9 falls in September 2020; a missing one
  // becomes 0 and fails.
  EXPECT_GT(numberOf(limited, "time").value_or(0), 1.6e9);
  const auto& exhausted = *byChannel.at("4").As<json::Object>();
  EXPECT_EQ(numberOf(exhausted, "remaining_requests"), 0);
  // The JSON answer keeps the member and sets it to null, where the metrics leave the series out.
  EXPECT_TRUE(exhausted.at("remaining_tokens").Is<std::nullptr_t>());

  // The probe's own answer and recording are those of any probe.
  EXPECT_NE(row(3).at(1), std::optional<std::string>("0")) << "its success recorded";
  EXPECT_EQ(row(4), (std::vector<std::optional<std::string>>{"0", "0"}));
}

}  // namespace
