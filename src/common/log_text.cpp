/*
 * Applies the length limit to the raw bytes first and escapes only what was kept, so the result
 * can be longer than `limit`.
 */
#include "common/log_text.h"

#include <fmt/format.h>

namespace tessavi {

namespace {

// Whether the byte at `i` starts a UTF-8 character (it is no continuation byte).
bool startsCharacter(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

std::string LogSafe(std::string_view value, std::size_t limit) {
  std::string_view shown = value;
  if (shown.size() > limit) {
    std::size_t cut = limit;
    // With limit 4 and "abc€" (6 bytes), byte 4 is a continuation byte, so the cut moves back to 3
    // and the euro sign is dropped whole.
    while (cut > 0 && !startsCharacter(value, cut)) {
      --cut;
    }
    shown = value.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size() + 16);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < shown.size() &&
               static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(shown[i + 1]));
      ++i;
    } else {
      out += shown[i];
    }
  }
  if (shown.size() < value.size()) {
    out += fmt::format("…({} bytes)", value.size());
  }
  return out;
}

}  // namespace tessavi
