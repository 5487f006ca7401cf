#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "store/record.h"

namespace tessavi::store {

// The records waiting to be written (results, events), oldest first, at most `bound` of them
// besides a batch being written: while the store cannot be written they pile up, and beyond the
// bound the oldest are dropped and counted.
template <class Item>
class BasicBacklog {
 public:
  explicit BasicBacklog(std::size_t bound);

  void Push(Item record);
  // The oldest `n` (or fewer), taken out to be written; they still count as waiting until
  // Written() or PutBack().
  std::vector<Item> Take(std::size_t n);
  // The batch taken was written.
  void Written(std::size_t n);
  // A batch that could not be written, back at the front in its order (the oldest of all are
  // dropped when the bound is met meanwhile).
  void PutBack(std::vector<Item> batch);

  // Results waiting, a batch being written included.
  std::size_t Size() const;
  // Results dropped since the start.
  std::uint64_t Dropped() const;

 private:
  void trimLocked();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<Item> waiting_;
  std::size_t inFlight_ = 0;  // taken, neither written nor put back yet
  std::uint64_t dropped_ = 0;
};

// An event waiting to be written, and what to tell once the first attempt to write it is over:
// its id, or 0 when that attempt failed.
struct PendingEvent {
  EventRecord record;
  std::function<void(std::int64_t id)> numbered;
};

using Backlog = BasicBacklog<Record>;
using EventBacklog = BasicBacklog<PendingEvent>;

}  // namespace tessavi::store
