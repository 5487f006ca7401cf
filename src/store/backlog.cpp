#include "store/backlog.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessavi::store {

Backlog::Backlog(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

void Backlog::trimLocked() {
  while (waiting_.size() > bound_) {
    waiting_.pop_front();
    ++dropped_;
  }
}

void Backlog::Push(Record record) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(record));
  trimLocked();
}

std::vector<Record> Backlog::Take(std::size_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, waiting_.size());
  std::vector<Record> batch(std::make_move_iterator(waiting_.begin()),
                            std::make_move_iterator(waiting_.begin() + static_cast<long>(n)));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
  inFlight_ += n;
  return batch;
}

void Backlog::Written(std::size_t n) {
  std::lock_guard lock(mutex_);
  inFlight_ -= std::min(n, inFlight_);
}

void Backlog::PutBack(std::vector<Record> batch) {
  std::lock_guard lock(mutex_);
  inFlight_ -= std::min(batch.size(), inFlight_);
  waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
  trimLocked();
}

std::size_t Backlog::Size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + inFlight_;
}

std::uint64_t Backlog::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tessavi::store
