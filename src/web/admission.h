#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ip.h"

// What the server lets in: client connections, in all and per client, and request bodies held
// in memory at once.
namespace tessavi::web {

// Bytes of request bodies held at once, across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // A share of the budget, given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Lease();

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `bytes` of the budget, or nothing when they would pass the limit.
  std::optional<Lease> Take(std::size_t bytes);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The client connections open now: in all, and per client address.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t bound, std::size_t perClient, std::vector<IpRange> exempt)
      : bound_(bound), perClient_(perClient), exempt_(std::move(exempt)) {}

  // Counts a new connection from `peer` in unless a bound is reached; then the key to count it
  // out with ("" for an exempt peer), else nothing.
  std::optional<std::string> Admit(const IpAddress& peer);
  // Counts out the connection that Admit gave `key`.
  void Release(const std::string& key);

  std::size_t Bound() const { return bound_; }
  std::size_t Open();

 private:
  const std::size_t bound_;
  const std::size_t perClient_;
  const std::vector<IpRange> exempt_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
};

// The bound on client connections in force: `configured`, kept below the process's open-file
// limit L at L - min(4096, L / 2) so that the database pool and the probes keep descriptors.
std::size_t ConnectionBound(std::size_t configured);

}  // namespace tessavi::web
