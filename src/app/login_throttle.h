#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessavi {

// Counts sign-ins that did not succeed, per account and client address and per client address
// alone, and says when further attempts are to be refused without checking anything. An attempt
// counts for the account its name matched in the database (so every spelling the database takes
// for that account shares one count: "op2", "op2 ", "öp2"), and for the name as typed when it
// matched none. A count starts with the first failure of its window and ends with the window; a
// success clears the count of that account from that address. Kept in memory only: a restart
// forgets it.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t perName = 10;      // failures of one name from one address; 0: no limit
    std::size_t perAddress = 100;  // failures from one address; 0: no limit
    std::chrono::seconds window{15 * 60};
  };

  explicit LoginThrottle(Limits limits);

  // Who a sign-in is for: the account its name matched, or else the name as typed.
  static std::string Account(std::int64_t id);
  static std::string TypedName(std::string_view name);

  // Whether anything from `address` may be checked now; counts the attempts it refuses.
  bool AllowsAddress(const std::string& address, Clock::time_point now);
  // Whether a sign-in for `who` from `address` may be checked now; counts the attempts it
  // refuses.
  bool Allows(const std::string& who, const std::string& address, Clock::time_point now);
  void Failed(const std::string& who, const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& who, const std::string& address);

  // Sign-ins refused so far.
  std::uint64_t Refused() const;

 private:
  struct Count {
    Clock::time_point since;
    std::size_t failures = 0;
  };
  using Counts = std::unordered_map<std::string, Count>;

  static std::string nameKey(const std::string& who, const std::string& address);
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
