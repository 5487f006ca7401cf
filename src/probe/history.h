#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "probe/failure_class.h"

namespace tessavi::json {
class Writer;
}  // namespace tessavi::json

namespace tessavi::probe {

// Now in Unix seconds: the time of a history entry, a sweep's records and notices.
std::int64_t UnixNow();

// The last probe results of every channel, as this process saw them (probes by hand and by
// sweeps), for the dashboard's heartbeat strips. Kept in memory: each instance behind a
// balancer keeps its own, and a restart forgets them, unless the application copies what is
// recorded to a store (SetObserver) and puts in what was recorded elsewhere (Restore).
class ProbeHistory {
 public:
  // What a result was: the probe (by hand or by a sweep), a streaming measurement, or the probe
  // of one model of a channel's list (not recorded in the channel's row).
  enum class Kind : std::uint8_t { kProbe, kSpeed, kModel };

  struct Entry {
    std::int64_t time = 0;  // Unix seconds when the probe ended
    bool success = false;
    std::int64_t milliseconds = 0;
    std::string message;  // cut to kMessageBytes at a character's start
    FailureClass failureClass = FailureClass::kOk;
    Kind kind = Kind::kProbe;
    // Measurements only: time to the first token, and output tokens per second; negative where
    // not measured.
    std::int32_t ttftMs = -1;
    float tokensPerSecond = -1;
  };

  static constexpr std::size_t kPerChannel = 60;
  static constexpr std::size_t kBudgetBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMessageBytes = 120;

  // At most `perChannel` entries per channel and `budgetBytes` in all: when the budget is met,
  // every channel keeps fewer, its oldest going first.
  explicit ProbeHistory(std::size_t perChannel = kPerChannel,
                        std::size_t budgetBytes = kBudgetBytes);

  void Record(std::int64_t channelId, Entry entry);

  // Called by Record() with each entry as kept (its message cut), outside the lock; set once,
  // before the first Record(). For a copy of the history kept elsewhere.
  using Observer = std::function<void(std::int64_t channelId, const Entry& entry)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  // Puts in an entry recorded elsewhere (by another instance, or before a restart) in the order
  // of its time, without calling the observer.
  void Restore(std::int64_t channelId, Entry entry);

  // Every channel's entries, oldest first, as one JSON object:
  // {"<id>":[[time,1 or 0,milliseconds,"message","class","kind",ttft_ms,tokens_per_second],...]}
  // with kind "probe", "speed" or "model", and null for what was not measured.
  std::string Json() const;
  // One channel's entries, oldest first, as a JSON array of the same entries ("[]" for a channel
  // without any): at most PerChannel() of them.
  std::string Json(std::int64_t channelId) const;
  // A copy of one channel's entries, oldest first.
  std::vector<Entry> Of(std::int64_t channelId) const;

  // Calls `visit` with every entry kept, channel by channel and oldest first, under the
  // history's lock (`visit` must not touch the history).
  void ForEach(const std::function<void(std::int64_t channelId, const Entry& entry)>& visit) const;

  // Entries kept in all, and the bytes they take as counted against the budget.
  std::size_t Entries() const;
  std::size_t Bytes() const;
  // Entries each channel keeps at most now.
  std::size_t PerChannel() const;

 private:
  static std::size_t cost(const Entry& e);
  static void writeEntries(json::Writer& w, const std::deque<Entry>& entries);
  void trimLocked(std::deque<Entry>& entries);
  // Adds `entry` (cut already) before the first entry of a later time and trims.
  void placeLocked(std::int64_t channelId, Entry entry);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::deque<Entry>> byChannel_;
  std::size_t perChannel_;
  std::size_t bytes_ = 0;
  std::size_t entries_ = 0;
  Observer observer_;
};

// "probe", "speed" or "model".
std::string_view KindName(ProbeHistory::Kind kind);

}  // namespace tessavi::probe
