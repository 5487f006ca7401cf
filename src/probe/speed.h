#pragma once

// The streaming measurement: one streaming chat-completion request to a channel's upstream with
// the channel's own key, timed to its first token and its end. Beside the probe, not the probe:
// it spends up to SPEED_MAX_TOKENS of the channel's tokens and never writes the channel's row.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/exposition.h"
#include "probe/failure_class.h"
#include "probe/history.h"

namespace tessavi::httpclient {
class Client;
}
namespace tessavi::model {
struct Channel;
}

namespace tessavi::probe {

class Prober;

// What a measurement found; what was not measured stays empty.
struct SpeedMeasurement {
  bool success = false;
  std::string message;  // empty on success; with the probe's prefixes where they fit
  FailureClass failureClass = FailureClass::kOk;
  std::string model;
  std::int64_t totalMs = 0;  // the whole measurement, whole milliseconds
  std::optional<std::int64_t> ttftMs;
  std::optional<std::int64_t> outputTokens;
  std::optional<bool> streamed;  // the upstream answered with a stream (not one JSON object)
  std::optional<bool> tokensEstimated;
  std::optional<double> tokensPerSecond;  // one decimal
  // The final answer's header lines (empty when none came), e.g. for rate-limit headroom.
  // (httpclient::Headers: names as sent, in order.)
  std::vector<std::pair<std::string, std::string>> headers;
};

// The measurement's request body, members in ascending byte order:
// {"max_tokens":N,"messages":[{"content":"<prompt>","role":"user"}],"model":<model>,
//  "stream":true,"stream_options":{"include_usage":true}}
std::string SpeedRequestBody(std::string_view modelName, std::size_t maxTokens);

// Runs measurements, records them and keeps their figures for /metrics.
class SpeedMeter {
 public:
  // The measurement's time limit, over connecting, the head and the whole stream.
  static constexpr std::chrono::seconds kTimeLimit{60};
  // Channels whose last figures /metrics keeps; beyond, the one measured longest ago goes.
  static constexpr std::size_t kChannelsKept = 10'000;

  SpeedMeter(httpclient::Client& client, ProbeHistory& history, Prober& prober,
             std::size_t maxTokens)
      : client_(client), history_(history), prober_(prober), maxTokens_(maxTokens) {}

  // Measures the channel asking for `modelName`; records the result in the history (kind
  // speed) and the counts, and a success's figures for /metrics.
  boost::asio::awaitable<SpeedMeasurement> Measure(const model::Channel& channel,
                                                   std::string modelName);

  // tessavi_channel_ttft_seconds and tessavi_channel_output_tokens_per_second per measured
  // channel, and the histograms tessavi_speed_ttft_seconds and
  // tessavi_speed_output_tokens_per_second over all of them: the three parts below in order.
  void WriteMetrics(metrics::Exposition& out) const;
  void WriteChannelTtft(metrics::Exposition& out) const;
  void WriteChannelTokensPerSecond(metrics::Exposition& out) const;
  void WriteHistograms(metrics::Exposition& out) const;

 private:
  struct Last {
    double ttftSeconds = 0;
    std::optional<double> tokensPerSecond;
    std::uint64_t order = 0;  // when it was measured, in the order of measurements
  };
  void keep(std::int64_t channelId, const SpeedMeasurement& m);

  httpclient::Client& client_;
  ProbeHistory& history_;
  Prober& prober_;
  const std::size_t maxTokens_;
  metrics::Histograms ttft_{{}, {0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30, 60}};
  metrics::Histograms speed_{{}, {5, 10, 20, 30, 50, 75, 100, 150, 200, 300, 500}};
  mutable std::mutex mutex_;
  // By id, side by side (a scrape reads them in one sweep of memory).
  std::vector<std::pair<std::int64_t, Last>> last_;
  std::uint64_t measured_ = 0;
};

}  // namespace tessavi::probe
