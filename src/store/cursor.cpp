/*
 * Tells new rows from reread ones by remembering ids above a moving floor; Settle() drops
 * remembered ids at or below it, which Take() refuses anyway.
 */
#include "store/cursor.h"

#include <algorithm>

namespace tessavi::store {

std::int64_t Cursor::From() const {
  return std::max<std::int64_t>(0, highest_ - overlap_);
}

bool Cursor::Take(std::int64_t id) {
  if (id <= From() || !seen_.insert(id).second) {
    return false;
  }
  highest_ = std::max(highest_, id);
  return true;
}

void Cursor::Settle() {
  seen_.erase(seen_.begin(), seen_.upper_bound(From()));
}

}  // namespace tessavi::store
