#include "common/memory.h"

#include <malloc.h>

#include <cstddef>

namespace tessavi {

namespace {

// Less than this is left alone: the next requests reuse it.
constexpr std::size_t kWorthReturning = 1 << 20;

}  // namespace

void ReturnFreeMemory() {
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks >= kWorthReturning) {
    malloc_trim(0);
  }
}

}  // namespace tessavi
