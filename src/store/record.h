#pragma once

#include <cstdint>
#include <string>

// What the store keeps, as plain records: it knows nothing of probes or sessions.
namespace tessavi::store {

// One result of a probe or a measurement of a channel.
struct Record {
  std::int64_t channelId = 0;
  std::int64_t time = 0;  // Unix seconds when it ended
  std::string kind;       // what was measured ("probe", "speed", "model")
  std::string className;  // why it failed, or "ok"
  bool ok = false;
  std::int64_t milliseconds = 0;
  std::int32_t ttftMs = -1;    // negative: not measured
  float tokensPerSecond = -1;  // negative: not measured
  std::string message;         // at most kMessageBytes, already cut by whoever recorded it
};

inline constexpr std::size_t kMessageBytes = 120;

// A session cookie signed out before it expired: its signature's id (bytes), when it was signed
// and when it would have expired (Unix seconds).
struct Revocation {
  std::string id;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
};

// One event: a change of a channel's status or a sweep's decision. Members that do not apply
// are 0 or empty.
struct EventRecord {
  std::int64_t id = 0;  // the store's: one sequence for every instance; 0 before it is written
  std::int64_t time = 0;
  std::string type;
  std::int64_t channelId = 0;
  std::string channelName;
  std::int64_t oldStatus = 0;
  std::int64_t newStatus = 0;
  std::string who;
  std::int64_t userId = 0;
  std::string userName;
  std::string why;
  std::string failureClass;
  std::string message;
};

// What the sweeps remember of one channel.
struct SweepCount {
  std::int64_t channelId = 0;
  std::int64_t failures = 0;   // failed sweeps in a row
  std::int64_t successes = 0;  // successful sweeps in a row
  bool disabledBySweep = false;

  bool operator==(const SweepCount&) const = default;
};

}  // namespace tessavi::store
