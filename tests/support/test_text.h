#pragma once

// Small text helpers that the tests and the test support share.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace testenv {

// The body of the API's failure answer with `message`: {"message":"...","success":false}.
inline std::string ApiFailure(std::string_view message) {
  return R"({"message":")" + std::string(message) + R"(","success":false})";
}

// Whether the two texts are equal without regard to ASCII letter case.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// How often `needle` (not empty) occurs in `text`, occurrences not overlapping.
inline std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Whether `text` has the shape of the logs' local date and time, "YYYY/MM/DD HH:MM:SS".
inline bool IsLogDateTime(std::string_view text) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace testenv
