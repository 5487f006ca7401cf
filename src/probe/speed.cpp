#include "probe/speed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <utility>

#include "httpclient/client.h"
#include "json/writer.h"
#include "model/channel.h"
#include "probe/probe.h"
#include "probe/stream.h"

namespace tessavi::probe {

namespace {

using Clock = StreamReader::Clock;

// Asks for an answer longer than any SPEED_MAX_TOKENS allows, so that the limit ends it.
constexpr std::string_view kPrompt =
    "Write a long story of at least 3000 words about a lighthouse keeper. Start at once, with "
    "no title and no preface.";
// Of an answer whose status is not 200 only the start that the message quotes is held.
constexpr std::size_t kErrorBodyKeep = kQuotedBodyLimit + 3;

std::int64_t wholeMilliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000;
}

SpeedMeasurement failed(SpeedMeasurement m, std::string message, FailureClass failureClass) {
  m.success = false;
  m.message = std::move(message);
  m.failureClass = failureClass;
  return m;
}

// The figures of a stream that the reader judged.
SpeedMeasurement fromVerdict(SpeedMeasurement m, const StreamReader::Verdict& v,
                             Clock::time_point started) {
  m.streamed = v.streamed;
  m.totalMs = wholeMilliseconds(v.end - started);
  if (v.firstToken) {
    m.ttftMs = wholeMilliseconds(*v.firstToken - started);
  }
  if (!v.success) {
    return failed(std::move(m), v.message, v.failureClass);
  }
  m.success = true;
  m.failureClass = FailureClass::kOk;
  if (v.tokens) {
    m.outputTokens = v.tokens;
    m.tokensEstimated = v.tokensEstimated;
    if (v.streamed && v.firstToken) {
      if (auto speed = TokensPerSecond(*v.tokens, *v.firstToken - started, v.end - started)) {
        m.tokensPerSecond = std::round(*speed * 10) / 10;
      }
    }
  }
  return m;
}

// Sends the streaming request and reads its answer as it arrives. Touches no database.
// g++ 12 at -O1 reports this coroutine's frame, once inlined into Measure, as freed by a
// mismatched operator delete; Asio's frame class allocates and frees it with its own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<SpeedMeasurement> measure(httpclient::Client& client,
                                                 const model::Channel& channel,
                                                 std::string modelName, std::size_t maxTokens,
                                                 Clock::time_point started) {
  SpeedMeasurement m;
  m.model = std::move(modelName);
  auto elapsed = [&] { return wholeMilliseconds(Clock::now() - started); };
  if (channel.Key.empty()) {
    m.totalMs = elapsed();
    co_return failed(std::move(m), "渠道密钥为空", FailureClass::kConfig);
  }
  std::string address = channel.GetBaseURL();
  if (address.empty()) {
    m.totalMs = elapsed();
    co_return failed(std::move(m), "渠道地址为空", FailureClass::kConfig);
  }
  if (address.back() != '/') {
    address += '/';
  }
  address += "v1/chat/completions";

  // The reader is fed on the client's thread while this coroutine waits; the outcome is posted
  // back only after the last slice, so the reader is read here afterwards without a lock.
  auto reader = std::make_shared<StreamReader>();
  httpclient::Request request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + channel.Key}};
  request.body = SpeedRequestBody(m.model, maxTokens);
  request.timeLimit = SpeedMeter::kTimeLimit;
  request.errorBodyKeep = kErrorBodyKeep;
  request.bodySink = [reader](std::string_view slice) { return reader->Feed(slice, Clock::now()); };

  auto answer = co_await client.Send(std::move(request));
  if (!answer) {
    // A stream already judged (failed, or whole up to its [DONE]) outweighs how the transfer
    // ended after it.
    if (reader->Failed() || reader->Done()) {
      reader->Finish(Clock::now());
      co_return fromVerdict(std::move(m), reader->Judge(), started);
    }
    m.totalMs = elapsed();
    // A stream cut short still tells when its first token came.
    reader->Finish(Clock::now());
    if (auto seenSoFar = reader->Judge(); seenSoFar.streamed && seenSoFar.firstToken) {
      m.streamed = true;
      m.ttftMs = wholeMilliseconds(*seenSoFar.firstToken - started);
    }
    Observed seen;
    seen.failure = &answer.error();
    co_return failed(std::move(m),
                     std::string(FailurePrefix(answer.error().stage)) + answer.error().text,
                     Classify(seen));
  }
  m.headers = std::move(answer->headers);
  if (answer->status != 200) {
    m.totalMs = elapsed();
    ProbeOutcome outcome = ClassifyAnswer(answer->status, answer->body, answer->bodySize);
    co_return failed(std::move(m), std::move(outcome.message), outcome.failureClass);
  }
  reader->Finish(Clock::now());
  co_return fromVerdict(std::move(m), reader->Judge(), started);
}
#pragma GCC diagnostic pop

}  // namespace

std::string SpeedRequestBody(std::string_view modelName, std::size_t maxTokens) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("max_tokens")
      .Int(static_cast<std::int64_t>(maxTokens))
      .Key("messages")
      .BeginArray()
      .BeginObject()
      .Key("content")
      .String(kPrompt)
      .Key("role")
      .String("user")
      .EndObject()
      .EndArray()
      .Key("model")
      .String(modelName)
      .Key("stream")
      .Bool(true)
      .Key("stream_options")
      .BeginObject()
      .Key("include_usage")
      .Bool(true)
      .EndObject()
      .EndObject();
  return out;
}

boost::asio::awaitable<SpeedMeasurement> SpeedMeter::Measure(const model::Channel& channel,
                                                             std::string modelName) {
  auto started = Clock::now();
  SpeedMeasurement m =
      co_await measure(client_, channel, std::move(modelName), maxTokens_, started);
  ProbeHistory::Entry entry{UnixNow(), m.success, m.totalMs,
                            CutAtCharacter(m.message, kKeptMessageBytes)};
  entry.failureClass = m.failureClass;
  entry.kind = ProbeHistory::Kind::kSpeed;
  if (m.ttftMs) {
    entry.ttftMs = static_cast<std::int32_t>(std::min<std::int64_t>(*m.ttftMs, INT32_MAX));
  }
  if (m.tokensPerSecond) {
    entry.tokensPerSecond = static_cast<float>(*m.tokensPerSecond);
  }
  history_.Record(channel.Id, std::move(entry));
  prober_.Count(ProbeHistory::Kind::kSpeed, m.failureClass);
  prober_.ChannelHeadroom().Observe(channel.Id, m.headers);
  if (m.success) {
    keep(channel.Id, m);
  }
  co_return m;
}

void SpeedMeter::keep(std::int64_t channelId, const SpeedMeasurement& m) {
  if (!m.ttftMs) {
    return;
  }
  double ttftSeconds = static_cast<double>(*m.ttftMs) / 1000.0;
  ttft_.Observe(std::span<const std::string_view>{}, ttftSeconds);
  if (m.tokensPerSecond) {
    speed_.Observe(std::span<const std::string_view>{}, *m.tokensPerSecond);
  }
  std::lock_guard lock(mutex_);
  const Last fresh{ttftSeconds, m.tokensPerSecond, ++measured_};
  auto byId = [this, channelId] {
    return std::ranges::lower_bound(last_, channelId, {}, &std::pair<std::int64_t, Last>::first);
  };
  if (auto at = byId(); at != last_.end() && at->first == channelId) {
    at->second = fresh;
    return;
  }
  if (last_.size() >= kChannelsKept) {
    last_.erase(std::ranges::min_element(
        last_, [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
  }
  last_.emplace(byId(), channelId, fresh);
}

void SpeedMeter::WriteMetrics(metrics::Exposition& out) const {
  WriteChannelTtft(out);
  WriteChannelTokensPerSecond(out);
  WriteHistograms(out);
}

namespace {

// A per-channel gauge family from one figure of each channel's last measurement (by id; those
// without it left out), copied out under `mutex`.
template <class Map, class Figure>
void writeChannelGauges(metrics::Exposition& out, std::mutex& mutex, const Map& last,
                        std::string_view name, std::string_view help, Figure figureOf) {
  std::vector<std::pair<std::int64_t, double>> values;
  {
    std::lock_guard lock(mutex);
    values.reserve(last.size());
    for (const auto& [id, measured] : last) {
      if (std::optional<double> value = figureOf(measured)) {
        values.emplace_back(id, *value);
      }
    }
  }
  out.Family(name, "gauge", help);
  out.ReserveMore(values.size(), name.size() + 32);
  for (const auto& [id, value] : values) {
    const std::string label = std::to_string(id);
    out.Sample(name, {{"id", label}}, value);
  }
}

}  // namespace

void SpeedMeter::WriteChannelTtft(metrics::Exposition& out) const {
  writeChannelGauges(
      out, mutex_, last_, "tessavi_channel_ttft_seconds",
      "Time to the first token of the channel's last successful streaming measurement.",
      [](const Last& l) { return std::optional<double>(l.ttftSeconds); });
}

void SpeedMeter::WriteChannelTokensPerSecond(metrics::Exposition& out) const {
  writeChannelGauges(out, mutex_, last_, "tessavi_channel_output_tokens_per_second",
                     "Output tokens per second of the channel's last successful streaming "
                     "measurement that gave one.",
                     [](const Last& l) { return l.tokensPerSecond; });
}

void SpeedMeter::WriteHistograms(metrics::Exposition& out) const {
  ttft_.Write(out, "tessavi_speed_ttft_seconds",
              "Time to the first token of successful streaming measurements.");
  speed_.Write(out, "tessavi_speed_output_tokens_per_second",
               "Output tokens per second of successful streaming measurements.");
}

}  // namespace tessavi::probe
