#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/exposition.h"

// Rate-limit headroom: what upstreams said of their limits in the x-ratelimit-* headers of their
// answers to our probes and measurements, the last answer per channel.
namespace tessavi::probe {

// A remaining count as sent in x-ratelimit-remaining-*: a non-negative decimal number (blanks
// at its ends allowed); nothing for anything else.
std::optional<double> ParseRemaining(std::string_view text);

// A reset time as sent in x-ratelimit-reset-*, in seconds: a duration such as "1s", "6m0s",
// "20ms" or "1h2m3.5s" (units h, m, s, ms, us or µs, ns, each with a decimal number, at least
// one), or a plain decimal number of seconds; nothing for anything else.
std::optional<double> ParseResetSeconds(std::string_view text);

// The last figures each channel's upstream reported, for at most a bounded number of channels
// (the channel not heard from longest goes first). Safe to use from any thread.
class Headroom {
 public:
  // What one answer said; a figure it did not carry (or carried in a form not understood) is
  // absent.
  struct Figures {
    std::optional<double> remainingRequests;
    std::optional<double> remainingTokens;
    std::optional<double> resetRequestsSeconds;
    std::optional<double> resetTokensSeconds;
    std::int64_t time = 0;  // Unix seconds when the answer came

    bool Empty() const {
      return !remainingRequests && !remainingTokens && !resetRequestsSeconds && !resetTokensSeconds;
    }
  };

  using HeaderLines = std::span<const std::pair<std::string, std::string>>;

  static constexpr std::size_t kMostChannels = 100'000;

  explicit Headroom(std::size_t mostChannels = kMostChannels) : most_(mostChannels) {}

  // The figures of one answer's header lines (names in any case, the first of each name), e.g.
  // httpclient::Response::headers; nothing when it carries none of the four headers.
  static Figures Read(HeaderLines headers, std::int64_t time);

  // Keeps the figures of an answer from the channel's upstream (httpclient::Response::headers):
  // an answer carrying any of the four headers replaces what the channel had whole, one carrying
  // none leaves it as it was.
  void Observe(std::int64_t channelId, HeaderLines headers);

  // The channel's last figures, if it reported any.
  std::optional<Figures> Of(std::int64_t channelId) const;

  // Every channel's last figures as one JSON object, ids in the order of their text:
  // {"<id>":{"remaining_requests":n|null,"remaining_tokens":n|null,
  //          "reset_requests_seconds":s|null,"reset_tokens_seconds":s|null,"time":unix},...}
  std::string Json() const;

  // The per-channel gauges tessavi_channel_ratelimit_{remaining_requests,remaining_tokens,
  // reset_requests_seconds,reset_tokens_seconds}{id}, each only for the channels that reported
  // that figure (a family without any is left out).
  void Write(metrics::Exposition& out) const;
  // One of those families (0 to kFamilies - 1, in that order), so that a scrape can write them
  // one at a time.
  static constexpr std::size_t kFamilies = 4;
  void WriteFamily(metrics::Exposition& out, std::size_t family) const;

  std::size_t Channels() const;

 private:
  struct Kept {
    std::int64_t channelId;
    Figures figures;
    std::list<std::int64_t>::iterator age;
  };
  void forget(std::int64_t channelId);

  const std::size_t most_;
  mutable std::mutex mutex_;
  // The figures side by side in no order, so that a scrape reads them in one sweep of memory
  // rather than from nodes strewn over the heap; found by id through slotOf_.
  std::vector<Kept> kept_;
  std::unordered_map<std::int64_t, std::size_t> slotOf_;
  std::list<std::int64_t> order_;  // least recently heard from first
};

}  // namespace tessavi::probe
