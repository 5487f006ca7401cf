#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessavi {

// `c` with A-Z turned into a-z; every other byte as it is (no locale, UTF-8 untouched).
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z: header values, schemes, host names.
inline std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = AsciiLower(c);
  }
  return lower;
}

// ASCII case-insensitive comparison: header names, cookie headers, JSON member names.
inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// `text` without the blanks and tabs at either end: the optional white space around HTTP header
// values, cookie pairs and list items.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// `text` without the white space at either end, white space being every character with the
// Unicode White_Space property (blank, tab, line breaks, U+0085, U+00A0, U+3000, ...). Bytes
// that are not UTF-8 are never white space.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace tessavi
