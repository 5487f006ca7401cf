#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessavi::controller {

// A path parameter read as a channel id: an optional "+" or "-", then decimal digits and nothing
// else, fitting a signed 64 bit ("007" is 7). Absent when the text is not such a number.
std::optional<std::int64_t> ParseId(std::string_view text);

}  // namespace tessavi::controller
