#pragma once

#include <cstdint>
#include <set>

namespace tessavi::store {

// Where the reading of a table by its increasing id has got to. Ids are handed out when a row
// is inserted, not when it is committed, so a row may become visible after rows with higher ids
// were read: each reading therefore goes back `overlap` ids below the highest seen (From()),
// and Take() tells whether a row read is new.
class Cursor {
 public:
  explicit Cursor(std::int64_t overlap) : overlap_(overlap) {}

  // The ids to read are those above this one.
  std::int64_t From() const;
  // Whether the row `id` is new (then it counts as seen).
  bool Take(std::int64_t id);
  // Forgets what lies below the overlap; after each reading.
  void Settle();
  std::int64_t Highest() const { return highest_; }

 private:
  const std::int64_t overlap_;
  std::int64_t highest_ = 0;
  std::set<std::int64_t> seen_;  // within the overlap below highest_
};

}  // namespace tessavi::store
