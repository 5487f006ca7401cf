#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessavi {

// Counts sign-ins that did not succeed, per account name and client address and per client
// address alone, and says when further attempts are to be refused without checking anything.
// A count starts with the first failure of its window and ends with the window; a success clears
// the count of that name from that address. Kept in memory only: a restart forgets it.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t perName = 10;      // failures of one name from one address; 0: no limit
    std::size_t perAddress = 100;  // failures from one address; 0: no limit
    std::chrono::seconds window{15 * 60};
  };

  explicit LoginThrottle(Limits limits);

  // Whether a sign-in of `name` (compared in lower case) from `address` may be checked now.
  // Counts the attempts it refuses.
  bool Allows(std::string_view name, const std::string& address, Clock::time_point now);
  void Failed(std::string_view name, const std::string& address, Clock::time_point now);
  void Succeeded(std::string_view name, const std::string& address);

  // Sign-ins refused so far.
  std::uint64_t Refused() const;

 private:
  struct Count {
    Clock::time_point since;
    std::size_t failures = 0;
  };
  using Counts = std::unordered_map<std::string, Count>;

  static std::string nameKey(std::string_view name, const std::string& address);
  bool reached(const Counts& counts, const std::string& key, std::size_t limit,
               Clock::time_point now) const;
  void add(Counts& counts, const std::string& key, Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  Counts byName_;
  Counts byAddress_;
  std::uint64_t refused_ = 0;
};

}  // namespace tessavi
