#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Figures for monitoring, in the Prometheus text exposition format (version 0.0.4).
namespace tessavi::metrics {

// The content type of the format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

// A label value as the format writes it between quotes: backslash, double quote and line feed
// escaped; bytes that are not UTF-8 and the other control characters (C0, DEL, C1) replaced by
// U+FFFD.
std::string EscapeLabelValue(std::string_view value);

// Builds one exposition: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  // A sample of the family just started, without labels.
  void Sample(std::string_view name, double value) {
    Sample(name, std::span<const Label>{}, value);
  }

  // Samples written into another exposition (without a family line), added as they stand.
  void Append(const Exposition& samples) { text_ += samples.text_; }
  // Text made by another exposition (its families whole), added as it stands.
  void Append(std::string_view text) { text_ += text; }
  // Room for `bytes` in all, so that a big exposition is not copied as it grows.
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }
  // Room for `samples` more samples of about `bytesEach` each.
  void ReserveMore(std::size_t samples, std::size_t bytesEach) {
    text_.reserve(text_.size() + samples * bytesEach);
  }

  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }
  // Empties the text, keeping its room for what is written next.
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// What a part of an exposition is made from when that is costly to read (from the database):
// read at most once per interval however often it is asked for; within the interval, and while
// another caller is reading a newer one, the last one read is handed out. Safe to use from any
// thread.
template <class Reading>
class PartCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::shared_ptr<const Reading> reading;  // null before the first reading
    Clock::time_point madeAt;                // when it was read
    // The caller is to read anew and Put() it, or Abandon() when it cannot.
    bool make = false;
  };
  Held Get(Clock::time_point now, Clock::duration interval) {
    std::lock_guard lock(mutex_);
    if (reading_ && (now - madeAt_ < interval || making_)) {
      return Held{reading_, madeAt_, false};
    }
    making_ = true;
    return Held{reading_, madeAt_, true};
  }
  void Put(std::shared_ptr<const Reading> reading, Clock::time_point madeAt) {
    std::lock_guard lock(mutex_);
    reading_ = std::move(reading);
    madeAt_ = madeAt;
    making_ = false;
  }
  void Abandon() {
    std::lock_guard lock(mutex_);
    making_ = false;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Reading> reading_;
  Clock::time_point madeAt_;
  bool making_ = false;
};

// Observations of durations by a set of label values, each kept as a histogram with fixed upper
// bounds (seconds). Safe to use from any thread. Observing is on every request's path: each
// thread keeps to a shard of its own (no lock shared with another serving thread), and a series
// already seen is found without an allocation; Write adds the shards up.
class Histograms {
 public:
  // `labelNames` name the values that Observe() takes, in order; `bounds` rise.
  Histograms(std::vector<std::string> labelNames, std::vector<double> bounds);

  void Observe(std::span<const std::string_view> labelValues, double seconds);

  // Writes the family `name` (a histogram), and, when `countName` is not empty, a counter family
  // of that name with each series' count.
  void Write(Exposition& out, std::string_view name, std::string_view help,
             std::string_view countName = {}, std::string_view countHelp = {}) const;

 private:
  struct Series {
    std::vector<std::uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  // Orders series keys, and finds a key by the label values as they were observed.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  using SeriesMap = std::map<std::vector<std::string>, Series, KeyLess>;
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;
    SeriesMap series;
  };
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace tessavi::metrics
