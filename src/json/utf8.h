#pragma once

#include <cstddef>
#include <string_view>

namespace tessavi::json {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte from 0x80), or 0 when none
// starts there: a bad lead byte, a missing or wrong continuation byte, an overlong form, a UTF-16
// surrogate code point or a value beyond U+10FFFF. Such a byte stands for itself alone: the next
// byte is examined afresh.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(0);
  std::size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return n >= 2 && cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) >= 0xA0)) {
      return 0;
    }
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (c == 0xF0 && at(1) < 0x90) || (c == 0xF4 && at(1) >= 0x90)) {
      return 0;
    }
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace tessavi::json
