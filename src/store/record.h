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

}  // namespace tessavi::store
