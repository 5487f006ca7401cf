/*
 * Tests that pin down how one probe result, an HTTP answer or a transport failure, becomes a
 * FailureClass. The table test fills a probe::Observed by hand and calls Classify directly, while
 * a second test goes through ClassifyAnswer, which reads the body itself before the class is
 * chosen. The last test checks that Name and ParseFailureClass are inverses. The tests share no
 * state, so they can run in any order.
 */
#include "probe/failure_class.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "httpclient/client.h"
#include "probe/probe.h"

using namespace tessavi;
using probe::FailureClass;

namespace {

// Real answers as upstreams give them: the status and body of the answer, or the client's
// failure (libcurl's result code: 6 name lookup, 7 refused, 28 time limit, 35 TLS handshake,
// 56 reset while receiving, 60 untrusted certificate, 23 the body limit, 47 redirects).
struct Case {
  // Printed when the row fails, since the loop has no other way to tell which case it was.
  const char* what;
  int status;
  std::string body;
  // Empty means the row is an answer and status and body count. When set, the loop passes on only
  // the failure, so the 0 and "" in those rows are fillers.
  std::optional<httpclient::Failure> failure;
  FailureClass expected;
};

// Fixes the stage as kSend. Rows that fail while reading or building the request spell out the
// whole Failure instead.
httpclient::Failure sendFailure(int code, Errc errc = Errc::kFailed) {
  return {httpclient::Stage::kSend, "Post \"http://x/v1/chat/completions\": ...", code, errc};
}

TEST(FailureClass, ClassifiesRealAnswersAndTransportErrors) {
  // Rows with the same status show what decides between classes. A 429 whose code is
  // insufficient_quota is kQuota, but one that mentions quota only in its message stays
  // kRateLimited. A 400 becomes kAuth through its code, kModel through a message saying the model
  // does not exist, and otherwise kOther. A 200 is no proof of success: a known error code in it
  // gives that error's class, and an unknown error gives kBadAnswer. When adding a rule, add the
  // neighbouring case that must not match too.
  const Case cases[] = {
      {"a chat completion", 200,
       R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"}}]})",
       {}, FailureClass::kOk},
      {"openai: revoked key", 401,
       R"({"error":{"message":"Incorrect API key provided: sk-abc***.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       {}, FailureClass::kAuth},
      {"403 without a body", 403, "", {}, FailureClass::kAuth},
      {"400 whose code is invalid_api_key", 400,
       R"({"error":{"code":"invalid_api_key","message":"bad key"}})", {}, FailureClass::kAuth},
      {"402 payment required", 402, R"({"error":{"message":"Payment Required"}})", {},
       FailureClass::kQuota},
      {"openai: exhausted quota (429)", 429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})",
       {}, FailureClass::kQuota},
      {"a relay's exhausted balance (429)", 429,
       R"({"error":{"message":"用户额度不足","type":"new_api_error","code":"insufficient_user_quota"}})",
       {}, FailureClass::kQuota},
      {"openai: rate limit", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o-mini in organization org-x on requests per min (RPM): Limit 3, Used 3, Requested 1.","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
       {}, FailureClass::kRateLimited},
      {"a quota wording in a 429's message only is a rate limit", 429,
       R"({"error":{"code":429,"message":"Quota exceeded for quota metric 'Generate Content API requests per minute'","status":"RESOURCE_EXHAUSTED"}})",
       {}, FailureClass::kRateLimited},
      {"429 with a plain text body", 429, "Too Many Requests", {}, FailureClass::kRateLimited},
      {"openai: unknown model (404)", 404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       {}, FailureClass::kModel},
      {"400 saying the model does not exist", 400,
       R"({"error":{"message":"The model `x` does not exist","type":"invalid_request_error"}})", {},
       FailureClass::kModel},
      {"a relay's 200 with model_not_found", 200,
       R"({"error":{"code":"model_not_found","message":"no channel for model x"}})", {},
       FailureClass::kModel},
      {"a 200 whose error is a revoked key", 200,
       R"({"error":{"message":"invalid key","code":"invalid_api_key"}})", {}, FailureClass::kAuth},
      {"500", 500, R"({"error":{"message":"internal error","type":"server_error"}})", {},
       FailureClass::kUpstream},
      {"502 from a gateway, HTML", 502, "<html><body>Bad Gateway</body></html>", {},
       FailureClass::kUpstream},
      {"503 overloaded", 503, R"({"error":{"message":"overloaded","type":"overloaded_error"}})",
       {}, FailureClass::kUpstream},
      {"408 from the upstream", 408, "", {}, FailureClass::kTimeout},
      {"a 200 that is not JSON", 200, "<html>login</html>", {}, FailureClass::kBadAnswer},
      {"a 200 stream to a non-streaming request", 200, "data: {\"choices\":[]}\n\n", {},
       FailureClass::kBadAnswer},
      {"a 200 with neither choices nor error", 200, "{}", {}, FailureClass::kBadAnswer},
      {"a 200 whose error says nothing known", 200, R"({"error":"something went wrong"})", {},
       FailureClass::kBadAnswer},
      {"400 about the request", 400,
       R"({"error":{"message":"max_tokens is too large","type":"invalid_request_error"}})", {},
       FailureClass::kOther},
      {"a redirect without Location", 302, "", {}, FailureClass::kOther},
      {"name lookup", 0, "", sendFailure(6), FailureClass::kNetwork},
      {"connection refused", 0, "", sendFailure(7), FailureClass::kNetwork},
      {"TLS handshake", 0, "", sendFailure(35), FailureClass::kNetwork},
      {"untrusted certificate", 0, "", sendFailure(60), FailureClass::kNetwork},
      {"reset while reading", 0, "",
       httpclient::Failure{httpclient::Stage::kRead, "...", 56, Errc::kFailed},
       FailureClass::kNetwork},
      {"the time limit", 0, "", sendFailure(28, Errc::kTimeout), FailureClass::kTimeout},
      {"the time limit while reading", 0, "",
       httpclient::Failure{httpclient::Stage::kRead, "...", 28, Errc::kTimeout},
       FailureClass::kTimeout},
      {"an answer beyond the body limit", 0, "",
       httpclient::Failure{httpclient::Stage::kRead, "... response body exceeds 256 KiB", 23},
       FailureClass::kBadAnswer},
      {"an address that does not parse", 0, "",
       httpclient::Failure{httpclient::Stage::kBuild, "parse ...", 0}, FailureClass::kConfig},
      {"a key the client refuses to send", 0, "", sendFailure(0, Errc::kRefused),
       FailureClass::kConfig},
      {"too many redirects", 0, "", sendFailure(47), FailureClass::kOther},
  };
  for (const Case& c : cases) {
    probe::Observed seen;
    if (c.failure) {
      // Points into the table row, which outlives seen, so the pointer stays valid through
      // Classify.
      seen.failure = &*c.failure;
    } else {
      seen.status = c.status;
      seen.body = c.body;
      // Classify takes the verdict on the body as an input, so the row supplies it: true for the
      // chat completion, false for the other answers. Whether a body really earns that verdict is
      // tested through ClassifyAnswer below.
      seen.proper = c.expected == FailureClass::kOk;
    }
    // Names are compared instead of enumerators so that a mismatch prints as readable text.
    EXPECT_EQ(probe::Name(probe::Classify(seen)), probe::Name(c.expected)) << c.what;
  }
}

// Covers the step the table skips, from raw body to verdict. A choices key is enough even when its
// value is null, whereas a bare null is valid JSON but still a bad answer, as is an empty body.
TEST(FailureClass, TheProbesOwnReadingCarriesTheClass) {
  // ClassifyAnswer decides what is a proper answer; the class follows from it.
  struct AnswerCase {
    int status;
    const char* body;
    FailureClass expected;
  } cases[] = {
      {200, R"({"choices":null})", FailureClass::kOk},
      {200, "null", FailureClass::kBadAnswer},
      {200, R"({"error":{"code":"insufficient_quota"}})", FailureClass::kQuota},
      {401, R"({"error":"bad key"})", FailureClass::kAuth},
      {200, "", FailureClass::kBadAnswer},
  };
  for (const auto& c : cases) {
    auto outcome = probe::ClassifyAnswer(c.status, c.body, std::string_view(c.body).size());
    EXPECT_EQ(probe::Name(outcome.failureClass), probe::Name(c.expected)) << c.body;
    // Success and class must agree: of these rows only the first, with kOk, may report success.
    EXPECT_EQ(outcome.success, c.expected == FailureClass::kOk) << c.body;
  }
  probe::Observed refused;
  // Set alone, with neither an answer nor a failure filled in, this must give kConfig, the same
  // class as an address that does not parse.
  refused.neverLeft = true;
  EXPECT_EQ(probe::Classify(refused), FailureClass::kConfig);
}

TEST(FailureClass, NamesReadBack) {
  // Casting each index relies on the enumerators running from 0 to kFailureClassCount - 1 without
  // gaps. A new class is covered here once the count includes it.
  for (int i = 0; i < probe::kFailureClassCount; ++i) {
    auto c = static_cast<FailureClass>(i);
    EXPECT_EQ(probe::ParseFailureClass(probe::Name(c)), c);
  }
  // Matching is exact: a capitalised spelling is not folded to a known name but yields nullopt.
  EXPECT_EQ(probe::ParseFailureClass("Auth"), std::nullopt);
}

}  // namespace
