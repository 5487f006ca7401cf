#include "common/text.h"

namespace tessavi {

namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the white-space character that `text` starts with (0 when none). None of these
// sequences begins with a continuation byte, so a match is always a character of its own.
std::size_t leadingSpace(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.ends_with(ws)) {
      return ws.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = trailingSpace(text)) {
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tessavi
