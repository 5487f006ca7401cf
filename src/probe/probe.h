#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/exposition.h"
#include "probe/failure_class.h"
#include "probe/headroom.h"
#include "probe/history.h"

namespace tessavi::httpclient {
class Client;
enum class Stage;
}  // namespace tessavi::httpclient
namespace tessavi::model {
struct Channel;
}
namespace tessavi::sql {
class Database;
}

// The probe: one minimal chat-completion request to a channel's upstream with the channel's own
// key, the reading of its answer, and what a probe records. The same for a probe by hand and one
// of a sweep.
namespace tessavi::probe {

struct ProbeOutcome {
  bool success = false;
  std::string message;  // empty on success
  FailureClass failureClass = FailureClass::kOk;
};

// The most of an upstream's body that a failure message quotes.
inline constexpr std::size_t kQuotedBodyLimit = 4 * 1024;

// The most of a probe's message that anything but the probe's own answer keeps or sends: the
// sweeps, the history, the notices and the process log get it cut to this.
inline constexpr std::size_t kKeptMessageBytes = 4 * 1024;

// The prefix of a failed request's message by how far it got: "创建请求失败: " (the address does
// not parse), "请求失败: " (before the answer's head), "读取响应失败: " (while reading the body).
std::string_view FailurePrefix(httpclient::Stage stage);

// `text` cut to at most `limit` bytes: as many whole UTF-8 characters as fit (a byte that starts
// none counts as one).
std::string CutAtCharacter(std::string_view text, std::size_t limit);

// Classifies a chat-completion answer: a status other than 200 quotes the body, whole up to
// kQuotedBodyLimit bytes, a longer one cut at a character boundary within them and followed by
// "…(共 N 字节)" with its whole size `bodySize` (`body` may hold only its start); a 200 body,
// whole, must be one JSON object (or null) holding `choices` to count as success, one holding
// `error` fails with that value printed, anything else fails with its reason. The outcome carries
// its failure class (Classify).
ProbeOutcome ClassifyAnswer(int status, std::string_view body, std::size_t bodySize);

// The model a probe asks for, the first of: `asked` (a query parameter) without the white space
// at its ends, when that leaves something; the channel's test model as stored; the first of its
// models; "gpt-4o-mini".
std::string ChooseModel(std::optional<std::string_view> asked, const model::Channel& channel);

// Runs probes and records them.
class Prober {
 public:
  // The most of a 200 answer a sweep's probe holds: a chat completion of 10 tokens takes a
  // kilobyte or two.
  static constexpr std::size_t kSweepBodyLimit = 256 * 1024;

  Prober(sql::Database& db, httpclient::Client& client, ProbeHistory& history)
      : db_(db), client_(client), history_(history) {}

  struct Result {
    ProbeOutcome outcome;
    std::int64_t milliseconds = 0;  // the probe's own time, whole milliseconds
  };

  // Who asks: the test button, whose answer shows the message whole, or a sweep, which gets it
  // cut to kKeptMessageBytes and whose probe holds at most kSweepBodyLimit of a 200 answer
  // (beyond that it fails while reading it, as any probe does beyond 10 MiB); or the check of one
  // model of a channel's list, which probes as the test button does but records nothing in the
  // channel's row, and enters the history as kind "model".
  enum class Use { kByHand, kSweep, kModelCheck };

  // Probes the channel asking for `modelName`: the request and its answer are timed (and nothing
  // else); a success is recorded in the channel's row (a failed recording is not reported; a
  // model check records none), and every probe in the history (its message cut to
  // kKeptMessageBytes first). The answer's rate-limit headers go to ChannelHeadroom().
  boost::asio::awaitable<Result> Probe(const model::Channel& channel, std::string_view modelName,
                                       Use use = Use::kByHand);

  // What the upstreams last said of their rate limits, per channel: the probe's answers enter it
  // here, the measurements' answers through Headroom::Observe.
  Headroom& ChannelHeadroom() { return headroom_; }
  const Headroom& ChannelHeadroom() const { return headroom_; }

  // The probes' times so far, by outcome ("success", "failure").
  const metrics::Histograms& Durations() const { return durations_; }

  // Counts a result of `kind` (probes count themselves; the measurements call it too).
  void Count(ProbeHistory::Kind kind, FailureClass failureClass);
  // tessavi_probes_total by kind, outcome and class, each series once it has counted.
  void WriteCounts(metrics::Exposition& out) const;

 private:
  sql::Database& db_;
  httpclient::Client& client_;
  ProbeHistory& history_;
  Headroom headroom_;
  metrics::Histograms durations_{{"outcome"}, {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30}};
  static constexpr std::size_t kKinds = 3;
  std::array<std::atomic<std::uint64_t>, kKinds * kFailureClassCount> counts_{};
};

}  // namespace tessavi::probe
