/*
 * Steps through the text one sequence at a time and stops at the first invalid byte; empty text is
 * valid.
 */
#include "common/utf8.h"

namespace tessavi {

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace tessavi
