#pragma once

#include <cstdint>
#include <string>

namespace tessavi::store {

// The sweeps' maintenance pause as the store keeps it (one row): until when the sweeps change no
// status, when it was set and by which operator.
struct Pause {
  std::int64_t until = 0;  // Unix seconds; the pause is over from then on
  std::int64_t since = 0;  // Unix seconds
  std::int64_t userId = 0;
  std::string userName;

  bool operator==(const Pause&) const = default;
};

}  // namespace tessavi::store
