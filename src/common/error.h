#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessavi {

// What kind of failure an error is. Callers decide on the code and show the text.
enum class Errc {
  kFailed = 1,      // no more specific code applies; the text says what happened
  kNotFound,        // a lookup found nothing ("record not found")
  kLostConnection,  // a database connection broke during an exchange ("invalid connection")
  kUnavailable,     // a server (the database, an upstream) could not be reached or answer
  kRefused,         // refused by a check before anything was done (bad input, a guard, rights)
  kTimeout,         // a time limit ran out
  kOverloaded,      // too much work of the kind waits already: nothing was started
  kCancelled,       // left out because nobody waits for the result any more
};

// A failure reported as a value. `text` is what callers show after their own prefix; `native`
// keeps a library's numeric code where one exists (0 otherwise).
struct Error {
  Errc code = Errc::kFailed;
  std::string text;
  int native = 0;

  Error() = default;
  Error(Errc c, std::string t, int n = 0) : code(c), text(std::move(t)), native(n) {}

  bool Is(Errc c) const { return code == c; }
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Errc code, std::string text, int native = 0) {
  return std::unexpected<Error>(Error(code, std::move(text), native));
}

// A failure without a more specific code.
inline std::unexpected<Error> Fail(std::string text) {
  return Fail(Errc::kFailed, std::move(text));
}

}  // namespace tessavi
