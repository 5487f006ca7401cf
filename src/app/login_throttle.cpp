/*
 * Decides from recent failures whether a sign-in attempt may go ahead. Two maps hold fixed-window
 * counts, one by address and one by address plus identity, and one mutex guards both along with
 * the refusal total. The caller asks first and reports the outcome afterwards; asking adds no
 * failure, so attempts running at the same moment can all pass before their failures are counted.
 */
#include "app/login_throttle.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tessavi {

namespace {

// Names and addresses tracked at once; past it, expired counts go first, then the oldest.
constexpr std::size_t kMaxTracked = 100'000;

}  // namespace

LoginThrottle::LoginThrottle(Limits limits) : limits_(limits) {}

// The leading '#' keeps ids apart from typed names, which get '=': account 7 is "#7", while
// someone typing "#7" is counted under "=#7".
std::string LoginThrottle::Account(std::int64_t id) {
  std::string key(1, '#');
  key += std::to_string(id);
  return key;
}

std::string LoginThrottle::TypedName(std::string_view name) {
  std::string key(1, '=');
  key += name;
  return key;
}

std::string LoginThrottle::nameKey(const std::string& who, const std::string& address) {
  std::string key = address;
  key += '\n';
  key += who;
  return key;
}

// A count whose window has run out is treated as absent but stays in the map. With a limit of 10,
// the tenth failure makes the next attempt refused.
bool LoginThrottle::reached(const Counts& counts, const std::string& key, std::size_t limit,
                            Clock::time_point now) const {
  if (limit == 0) {
    return false;
  }
  auto it = counts.find(key);
  return it != counts.end() && now - it->second.since < limits_.window &&
         it->second.failures >= limit;
}

// Later failures do not move `since`, so steady failing cannot stretch a window. The caller must
// hold mutex_.
void LoginThrottle::add(Counts& counts, const std::string& key, Clock::time_point now) {
  auto it = counts.find(key);
  if (it != counts.end() && now - it->second.since >= limits_.window) {
    it->second = Count{now, 0};
  }
  if (it == counts.end()) {
    if (counts.size() >= kMaxTracked) {
      std::erase_if(counts,
                    [&](const auto& entry) { return now - entry.second.since >= limits_.window; });
    }
    // If no count had expired, the one with the oldest start makes room; both clean-ups scan the
    // whole map under the lock.
    if (counts.size() >= kMaxTracked) {
      counts.erase(std::min_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
      }));
    }
    it = counts.emplace(key, Count{now, 0}).first;
  }
  ++it->second.failures;
}

bool LoginThrottle::AllowsAddress(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (reached(byAddress_, address, limits_.perAddress, now)) {
    ++refused_;
    return false;
  }
  return true;
}

bool LoginThrottle::Allows(const std::string& who, const std::string& address,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (reached(byAddress_, address, limits_.perAddress, now) ||
      reached(byName_, nameKey(who, address), limits_.perName, now)) {
    ++refused_;
    return false;
  }
  return true;
}

void LoginThrottle::Failed(const std::string& who, const std::string& address,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (limits_.perName > 0) {
    add(byName_, nameKey(who, address), now);
  }
  if (limits_.perAddress > 0) {
    add(byAddress_, address, now);
  }
}

void LoginThrottle::Succeeded(const std::string& who, const std::string& address) {
  std::lock_guard lock(mutex_);
  // The address count stays, so one valid account cannot reset the failures its address gathered
  // on others.
  byName_.erase(nameKey(who, address));
}

std::uint64_t LoginThrottle::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tessavi
