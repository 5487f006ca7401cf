#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/value.h"

// Reading JSON text. One parser serves the request bodies, the probe's upstream answers and the
// session payload; its options say how much of the text to read and how numbers come out.
//
// Inside strings every byte that is not part of valid UTF-8 becomes U+FFFD, and a \u escape of a
// lone UTF-16 surrogate does too. Objects nest at most kMaxDepth deep (together with arrays).
namespace tessavi::json {

inline constexpr std::size_t kMaxDepth = 1000;

struct ParseOptions {
  // Read the first value and ignore whatever follows it; otherwise only white space may follow.
  bool firstValueOnly = false;
  // Numbers written as integers that fit a signed 64 bit stay std::int64_t; otherwise every
  // number becomes a double.
  bool keepIntegers = true;
  // A number too large for a double is an error; otherwise it becomes an infinity.
  bool rejectHugeNumbers = false;
};

// The members of a top-level object in the order written, duplicates kept.
using Members = std::vector<std::pair<std::string, Value>>;

// Parses one JSON value. Within an object a later member of the same name replaces an earlier one.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Parses a JSON value that must be an object or null (null gives no members); any other kind
// fails with "cannot decode <kind> into an object". Errors in the text are reported first.
Result<Members> ParseObjectMembers(std::string_view text, const ParseOptions& options = {});

// The probe's reading of an upstream answer: the body must be exactly one JSON value (white
// space around it allowed), an object or null (null gives an empty object); every number becomes
// a double and one too large for a double is an error.
Result<Object> DecodeObject(std::string_view body);

}  // namespace tessavi::json
