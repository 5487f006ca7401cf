/*
 * Queues records between producers and a writer that works in batches, with one mutex over all
 * state. Take() moves records from the waiting queue to the in-flight count, and each batch must
 * then end in Written() or PutBack() for Size() to stay right.
 */
#include "store/backlog.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessavi::store {

// A bound of 0 becomes 1, so the newest record always survives trimming.
template <class Item>
BasicBacklog<Item>::BasicBacklog(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

template <class Item>
void BasicBacklog<Item>::trimLocked() {
  while (waiting_.size() > bound_) {
    waiting_.pop_front();
    ++dropped_;
  }
}

template <class Item>
void BasicBacklog<Item>::Push(Item record) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(record));
  trimLocked();
}

template <class Item>
std::vector<Item> BasicBacklog<Item>::Take(std::size_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, waiting_.size());
  std::vector<Item> batch(std::make_move_iterator(waiting_.begin()),
                          std::make_move_iterator(waiting_.begin() + static_cast<long>(n)));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
  inFlight_ += n;
  return batch;
}

template <class Item>
void BasicBacklog<Item>::Written(std::size_t n) {
  std::lock_guard lock(mutex_);
  // Capped so that the unsigned count cannot wrap below 0.
  inFlight_ -= std::min(n, inFlight_);
}

template <class Item>
void BasicBacklog<Item>::PutBack(std::vector<Item> batch) {
  std::lock_guard lock(mutex_);
  inFlight_ -= std::min(batch.size(), inFlight_);
  waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
  // With bound 3, putting A B C back before D E drops A and B and leaves C D E.
  trimLocked();
}

template <class Item>
std::size_t BasicBacklog<Item>::Size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + inFlight_;
}

template <class Item>
std::uint64_t BasicBacklog<Item>::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// The member templates are defined here, so each item type in use needs its instantiation.
template class BasicBacklog<Record>;
template class BasicBacklog<PendingEvent>;

}  // namespace tessavi::store
