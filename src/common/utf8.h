#pragma once

#include <cstddef>
#include <string_view>

// The one UTF-8 decoder: strict, as the JSON writer and parser, the request log's quoting and the
// static files' names and content types all read text.
namespace tessavi {

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()): 1 for an ASCII byte, 2
// to 4 for a multi-byte character, 0 when none starts there: a continuation or bad lead byte, a
// missing or wrong continuation byte, an overlong form, a UTF-16 surrogate code point or a value
// beyond U+10FFFF. Where it is 0, callers take that byte alone and examine the next one afresh.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  const std::size_t n = s.size() - i;
  if (c < 0x80) {
    return 1;
  }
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

// Decodes the character at s[i] into `codePoint` and returns its length, as Utf8SequenceLength
// gives it; when that is 0, `codePoint` is left as it was.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& codePoint) {
  const std::size_t n = Utf8SequenceLength(s, i);
  if (n <= 1) {
    if (n == 1) {
      codePoint = static_cast<unsigned char>(s[i]);
    }
    return n;
  }
  // The lead byte keeps 5, 4 or 3 bits of the value; each continuation byte 6 more.
  char32_t value = static_cast<unsigned char>(s[i]) & (0xFFu >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  }
  codePoint = value;
  return n;
}

// True when all of `s` is valid UTF-8 in the sense of Utf8SequenceLength.
bool IsValidUtf8(std::string_view s);

}  // namespace tessavi
