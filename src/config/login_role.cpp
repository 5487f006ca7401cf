/*
 * Parses the minimum role setting into a process-wide variable that later reads return without
 * parsing again.
 */
#include "config/login_role.h"

#include <fmt/format.h>

#include <charconv>

#include "config/config.h"

namespace config {

namespace {

std::int64_t minRole = 10;

}  // namespace

Result<std::int64_t> ParseRole(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use: "12a" yields 12 without an error and is
  // refused because stop falls short of end.
  if (text.empty() || error != std::errc() || stop != end) {
    return Fail(fmt::format("\"{}\" 不是整数", text));
  }
  return value;
}

Status InitLoginMinRole() {
  auto role = ParseRole(LOGIN_MIN_ROLE);
  if (!role) {
    return std::unexpected(role.error());
  }
  minRole = *role;
  return {};
}

std::int64_t LoginMinRole() {
  return minRole;
}

}  // namespace config
