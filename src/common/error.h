#pragma once

#include <expected>
#include <string>
#include <utility>

// A failure reported as a value. `text` is what callers show after their own prefix;
// `code` keeps a library's numeric code where one exists (0 otherwise).
struct Error {
  std::string text;
  int code = 0;

  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
