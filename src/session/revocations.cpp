/*
 * Revoked signatures sit in two maps that change together under one mutex: by id for lookups, by
 * signing time for dropping the oldest. Revoke prunes expired entries first, then makes room by
 * raising the cutoff, and Refuses checks cutoff and ids alike.
 */
#include "session/revocations.h"

#include <algorithm>
#include <limits>

namespace tessavi::session {

Revocations::Revocations(std::size_t bound)
    : bound_(std::max<std::size_t>(bound, 1)),
      issuedBefore_(std::numeric_limits<std::int64_t>::min()) {}

// The caller must already hold mutex_.
void Revocations::forgetBefore(std::int64_t issued) {
  auto end = byIssued_.lower_bound(issued);
  for (auto it = byIssued_.begin(); it != end; ++it) {
    byId_.erase(it->second);
  }
  byIssued_.erase(byIssued_.begin(), end);
}

void Revocations::Revoke(const Signature& signature, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (signature.issued < issuedBefore_ || byId_.contains(signature.id)) {
    return;  // refused already
  }
  // Cookies past their age are refused by the codec itself.
  forgetBefore(now - CookieCodec::kMaxAge);
  // With a bound of 2 and entries signed at 100 and 105, revoking one from 110 moves the cutoff to
  // 101 and drops the first.
  while (byId_.size() >= bound_) {
    // Never forget a revocation: refuse everything signed up to the oldest one instead.
    issuedBefore_ = byIssued_.begin()->first + 1;
    forgetBefore(issuedBefore_);
  }
  // The raised cutoff may now cover this signature, which then needs no entry.
  if (signature.issued < issuedBefore_) {
    return;
  }
  byId_.emplace(signature.id, signature.issued);
  byIssued_.emplace(signature.issued, signature.id);
}

bool Revocations::Refuses(const Signature& signature) const {
  std::lock_guard lock(mutex_);
  return signature.issued < issuedBefore_ || byId_.contains(signature.id);
}

std::int64_t Revocations::IssuedBefore() const {
  std::lock_guard lock(mutex_);
  return issuedBefore_;
}

std::size_t Revocations::Size() const {
  std::lock_guard lock(mutex_);
  return byId_.size();
}

}  // namespace tessavi::session
