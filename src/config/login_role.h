#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace config {

// A role setting read as a whole signed decimal 64-bit integer ("-5" and "100" are, " 10", "+1",
// "1e2" and "" are not).
Result<std::int64_t> ParseRole(std::string_view text);

// Fixes LoginMinRole() from the LOGIN_MIN_ROLE setting; fails when it is not an integer. Called
// once at start-up, before LoginMinRole().
Status InitLoginMinRole();

// The lowest role that may sign in and pass the access gate.
std::int64_t LoginMinRole();

}  // namespace config
