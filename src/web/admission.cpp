/*
 * Bounds the request body bytes held at once with an atomic counter, and the open connections with
 * counts under a mutex. Take gives a Lease whose destructor returns the bytes; Admit gives a key
 * that must go back to Release once.
 */
#include "web/admission.h"

#include <sys/resource.h>

#include <algorithm>

namespace tessavi::web {

BodyBudget::Lease::~Lease() {
  if (budget_ != nullptr) {
    budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  }
}

std::optional<BodyBudget::Lease> BodyBudget::Take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids an overflow of used + bytes, and the first test keeps the subtraction
    // from wrapping. With a limit of 100 and 70 used, 30 fits and 31 does not.
    if (bytes > limit_ || used > limit_ - bytes) {
      return std::nullopt;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return Lease(this, bytes);
}

std::optional<std::string> ConnectionCount::Admit(const IpAddress& peer) {
  std::string key = AnyContains(exempt_, peer) ? std::string() : peer.ClientKey();
  std::lock_guard lock(mutex_);
  if (total_ >= bound_) {
    return std::nullopt;
  }
  if (!key.empty()) {
    auto [it, added] = byClient_.try_emplace(key, 0);
    if (it->second >= perClient_) {
      // Reached with a new entry only when perClient_ is 0; no zero count stays behind.
      if (added) {
        byClient_.erase(it);
      }
      return std::nullopt;
    }
    ++it->second;
  }
  ++total_;
  return key;
}

void ConnectionCount::Release(const std::string& key) {
  std::lock_guard lock(mutex_);
  --total_;
  if (key.empty()) {
    return;
  }
  auto it = byClient_.find(key);
  if (it != byClient_.end() && --it->second == 0) {
    byClient_.erase(it);
  }
}

std::size_t ConnectionCount::Open() {
  std::lock_guard lock(mutex_);
  return total_;
}

namespace {

// The open-file limit the process runs with.
std::size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1 << 20;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t ConnectionBound(std::size_t configured) {
  const std::size_t files = openFileLimit();
  // With 1024 files 512 are kept back; with 65536, 4096 are, leaving 61440.
  const std::size_t kept = std::min<std::size_t>(4096, files / 2);
  return std::min(configured, files - kept);
}

}  // namespace tessavi::web
