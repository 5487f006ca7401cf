// The probe proper: performChannelTest, the reading of the answer, and what a probe records.
#include "probe/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "httpclient/client.h"
#include "json/parse.h"
#include "json/print.h"
#include "json/probe_body.h"
#include "model/channel.h"

namespace tessavi::probe {

namespace {

constexpr std::string_view kDefaultModel = "gpt-4o-mini";
constexpr std::chrono::seconds kProbeTimeLimit{30};
// A 200 answer is held in memory whole; beyond this (kSweepBodyLimit in a sweep) the probe fails
// while reading it. Of any other answer only the start that the message quotes is held (and the
// bytes that finish the character the bound cuts into); the rest is read and counted.
constexpr std::size_t kProbeBodyLimit = 10 * 1024 * 1024;
constexpr std::size_t kErrorBodyKeep = kQuotedBodyLimit + 3;

ProbeOutcome failure(std::string message, FailureClass failureClass) {
  return {false, std::move(message), failureClass};
}

FailureClass classOfFailure(const httpclient::Failure& f) {
  Observed seen;
  seen.failure = &f;
  return Classify(seen);
}

FailureClass classOfAnswer(int status, std::string_view body) {
  Observed seen;
  seen.status = status;
  seen.body = body;
  return Classify(seen);
}

// A failure of the probe's own checks, before anything is sent.
ProbeOutcome notSent(std::string message) {
  return failure(std::move(message), FailureClass::kConfig);
}

// Sends one minimal chat-completion request to the channel's upstream with the channel's own
// key and classifies the answer; the answer's header lines, when one came, go to `headers`.
// Touches no database.
boost::asio::awaitable<ProbeOutcome> performChannelTest(httpclient::Client& client,
                                                        const model::Channel& channel,
                                                        std::string_view modelName,
                                                        std::size_t bodyLimit,
                                                        httpclient::Headers& headers) {
  if (channel.Key.empty()) {
    co_return notSent("渠道密钥为空");
  }
  std::string address = channel.GetBaseURL();
  if (address.empty()) {
    co_return notSent("渠道地址为空");
  }
  if (address.back() != '/') {
    address += '/';
  }
  address += "v1/chat/completions";

  httpclient::Request request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + channel.Key}};
  request.body = json::ProbeRequestBody(modelName);
  request.timeLimit = kProbeTimeLimit;
  request.bodyLimit = bodyLimit;
  request.errorBodyKeep = kErrorBodyKeep;

  auto answer = co_await client.Send(std::move(request));
  if (!answer) {
    co_return failure(std::string(FailurePrefix(answer.error().stage)) + answer.error().text,
                      classOfFailure(answer.error()));
  }
  headers = std::move(answer->headers);
  co_return ClassifyAnswer(answer->status, answer->body, answer->bodySize);
}

// The body as a failure message quotes it: whole up to kQuotedBodyLimit bytes; else as many
// whole characters as fit in them, then the whole size.
std::string quoted(std::string_view body, std::size_t bodySize) {
  if (bodySize <= kQuotedBodyLimit) {
    return std::string(body);
  }
  return fmt::format("{}…(共 {} 字节)", CutAtCharacter(body, kQuotedBodyLimit), bodySize);
}

}  // namespace

std::string_view FailurePrefix(httpclient::Stage stage) {
  switch (stage) {
    case httpclient::Stage::kBuild:
      return "创建请求失败: ";
    case httpclient::Stage::kSend:
      return "请求失败: ";
    case httpclient::Stage::kRead:
      return "读取响应失败: ";
  }
  return "请求失败: ";
}

std::string CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t cut = 0;
  while (cut < text.size()) {
    std::size_t length = std::max<std::size_t>(Utf8SequenceLength(text, cut), 1);
    if (cut + length > limit) {
      break;
    }
    cut += length;
  }
  return std::string(text.substr(0, cut));
}

ProbeOutcome ClassifyAnswer(int status, std::string_view body, std::size_t bodySize) {
  const FailureClass failureClass =
      status == 200 ? FailureClass::kBadAnswer : classOfAnswer(status, body);
  if (status != 200) {
    return failure(fmt::format("API 返回错误 (状态码: {}): {}", status, quoted(body, bodySize)),
                   failureClass);
  }
  auto decoded = json::DecodeObject(body);
  if (!decoded) {
    return failure("解析响应失败: " + decoded.error().text, failureClass);
  }
  if (decoded->contains("choices")) {
    return ProbeOutcome{true, "", FailureClass::kOk};
  }
  if (auto error = decoded->find("error"); error != decoded->end()) {
    return failure("API 错误: " + json::Print(error->second), classOfAnswer(status, body));
  }
  return failure("响应格式异常", failureClass);
}

std::string ChooseModel(std::optional<std::string_view> asked, const model::Channel& channel) {
  if (asked) {
    std::string trimmed(TrimWhiteSpace(*asked));
    if (!trimmed.empty()) {
      return trimmed;
    }
  }
  if (std::string testModel = channel.GetTestModel(); !testModel.empty()) {
    return testModel;
  }
  if (auto models = channel.GetModels(); !models.empty()) {
    return std::move(models.front());
  }
  return std::string(kDefaultModel);
}

boost::asio::awaitable<Prober::Result> Prober::Probe(const model::Channel& channel,
                                                     std::string_view modelName, Use use) {
  const bool bySweep = use == Use::kSweep;
  const bool modelCheck = use == Use::kModelCheck;
  httpclient::Headers headers;
  auto started = std::chrono::steady_clock::now();
  ProbeOutcome outcome = co_await performChannelTest(
      client_, channel, modelName, bySweep ? kSweepBodyLimit : kProbeBodyLimit, headers);
  auto elapsed = std::chrono::steady_clock::now() - started;
  headroom_.Observe(channel.Id, headers);
  if (bySweep) {
    outcome.message = CutAtCharacter(outcome.message, kKeptMessageBytes);
  }
  std::int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;

  if (outcome.success && !modelCheck) {
    // A failed recording is not reported: the probe itself succeeded.
    (void)co_await channel.UpdateTestResult(db_, milliseconds);
  }
  ProbeHistory::Entry entry{UnixNow(), outcome.success, milliseconds,
                            CutAtCharacter(outcome.message, kKeptMessageBytes)};
  entry.failureClass = outcome.failureClass;
  const ProbeHistory::Kind kind =
      modelCheck ? ProbeHistory::Kind::kModel : ProbeHistory::Kind::kProbe;
  entry.kind = kind;
  history_.Record(channel.Id, std::move(entry));
  Count(kind, outcome.failureClass);
  const std::array<std::string_view, 1> labels{outcome.success ? "success" : "failure"};
  durations_.Observe(labels, std::chrono::duration<double>(elapsed).count());
  co_return Result{std::move(outcome), milliseconds};
}

void Prober::Count(ProbeHistory::Kind kind, FailureClass failureClass) {
  counts_
      .at(static_cast<std::size_t>(kind) * kFailureClassCount +
          static_cast<std::size_t>(failureClass))
      .fetch_add(1, std::memory_order_relaxed);
}

void Prober::WriteCounts(metrics::Exposition& out) const {
  out.Family("tessavi_probes_total", "counter",
             "Probe results (by hand, in sweeps, measurements), by kind, outcome and failure "
             "class.");
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    for (int c = 0; c < kFailureClassCount; ++c) {
      std::uint64_t n = counts_.at(kind * kFailureClassCount + static_cast<std::size_t>(c))
                            .load(std::memory_order_relaxed);
      if (n == 0) {
        continue;
      }
      auto failureClass = static_cast<FailureClass>(c);
      out.Sample("tessavi_probes_total",
                 {{"class", Name(failureClass)},
                  {"kind", KindName(static_cast<ProbeHistory::Kind>(kind))},
                  {"outcome", failureClass == FailureClass::kOk ? "success" : "failure"}},
                 static_cast<double>(n));
    }
  }
}

}  // namespace tessavi::probe
