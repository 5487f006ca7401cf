#include "common/shown_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace tessavi {

namespace {

constexpr std::string_view kHidden = "***";

// Where the authority starts: after "://", or after a leading "//"; npos without one.
std::size_t authorityStart(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    return scheme + 3;
  }
  return text.starts_with("//") ? 2 : std::string_view::npos;
}

// `text` with what stands between the first ":" in [start, at) and `at` hidden; unchanged
// without such a ":".
std::string hideBefore(std::string_view text, std::size_t start, std::size_t at) {
  auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) {
    return std::string(text);
  }
  return fmt::format("{}{}{}", text.substr(0, colon + 1), kHidden, text.substr(at));
}

// The "@" that ends the user information of the authority starting at `start`; npos without.
std::size_t authorityAt(std::string_view text, std::size_t start) {
  std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  auto at = text.substr(0, end).rfind('@');
  return at == std::string_view::npos || at < start ? std::string_view::npos : at;
}

}  // namespace

std::string ShownAddress(std::string_view address) {
  std::size_t start = authorityStart(address);
  if (start == std::string_view::npos) {
    return std::string(address);
  }
  std::size_t at = authorityAt(address, start);
  if (at == std::string_view::npos) {
    return std::string(address);
  }
  return hideBefore(address, start, at);
}

std::string ShownAddressText(std::string_view text) {
  std::size_t start = authorityStart(text);
  if (start == std::string_view::npos) {
    return std::string(text);
  }
  std::size_t at = authorityAt(text, start);
  if (at == std::string_view::npos) {
    at = text.rfind('@');
    if (at == std::string_view::npos || at < start) {
      return std::string(text);
    }
  }
  return hideBefore(text, start, at);
}

}  // namespace tessavi
