/*
 * Turns the text of an id into a signed 64 bit number, or into nothing when it is malformed or out
 * of range.
 */
#include "controller/params.h"

#include <algorithm>
#include <charconv>

namespace tessavi::controller {

std::optional<std::int64_t> ParseId(std::string_view text) {
  bool negative = text.starts_with('-');
  std::string_view digits = text;
  if (negative || text.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // Checked after one sign is removed, so "", "-" and "+-5" all fail here; from_chars alone would
  // accept "12x" up to the x.
  if (digits.empty() ||
      !std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes the minus sign itself, so the most negative value still fits.
  std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace tessavi::controller
