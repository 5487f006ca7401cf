#pragma once

// Helpers of the fuzz checks (reference.cpp): the reference the service's own code is held to,
// written apart from it on purpose.

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace fuzz {

// The input as printable text for a finding (at most 300 bytes shown).
std::string Show(std::string_view bytes);
bool ValidUtf8(std::string_view s);
// Every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
std::vector<std::string_view> Split(std::string_view s, char separator);

// ---- A second JSON reader (Boost.JSON) to hold the service's parser to
boost::json::parse_options BoostOptions(std::size_t maxDepth);
// The first JSON value of `text`, read as the request-body binding reads it.
std::optional<boost::json::value> BoostFirstValue(std::string_view text, std::size_t maxDepth,
                                                  boost::json::error_code& ec);
// Whether Boost refused `text` where the service's parser rightly reads it: a \u escape of a
// lone UTF-16 surrogate (read as U+FFFD), or an exponent too large for Boost 1.81 to hold
// (0.5e-99999999999 is 0).
bool BoostCannotRead(std::string_view text, const boost::json::error_code& ec);
// Whether the text holds a number too large for a double anywhere, also in a member that a later
// one of the same name replaced (which Boost's object no longer holds).
bool TextHoldsInfinity(std::string_view text);
// Where `ours` (the service's reading) differs from `theirs` (Boost's), or "".
std::string Difference(const tessavi::json::Value& ours, const boost::json::value& theirs,
                       const std::string& at);

}  // namespace fuzz
