#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "session/codec.h"

namespace tessavi::session {

// Session cookies that were signed out before they expired, so that a copy kept by anyone
// cannot be used again. Kept in memory by the instance that signed them out (and, with a store,
// by every instance that reads them there), each until its cookie would have expired anyway. The
// list is bounded: when it is full, the oldest revocation is not forgotten but turned into an
// "issued before" cutoff, which also refuses every other cookie signed at or before that one (those
// sessions have to sign in again).
class Revocations {
 public:
  static constexpr std::size_t kDefaultBound = 10'000;

  explicit Revocations(std::size_t bound = kDefaultBound);

  // Refuses the cookie of `signature` from now on. `now`: seconds since 1970.
  void Revoke(const Signature& signature, std::int64_t now);
  // Whether a cookie of `signature` is refused: revoked, or signed before the cutoff.
  bool Refuses(const Signature& signature) const;

  // Cookies signed before this time (seconds since 1970) are refused; the lowest
  // std::int64_t until the list first overflowed.
  std::int64_t IssuedBefore() const;
  std::size_t Size() const;

 private:
  void forgetBefore(std::int64_t issued);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> byId_;
  std::multimap<std::int64_t, std::string> byIssued_;
  std::int64_t issuedBefore_;
};

}  // namespace tessavi::session
