#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessavi::json {

class Value;
using Array = std::vector<Value>;
// Members in ascending byte order of their names, which is the order they are written in.
using Object = std::map<std::string, Value, std::less<>>;

// An already-encoded JSON value (a channel list written by its record's own writer), embedded
// as it stands.
struct Raw {
  std::string text;
};

// Integer types whose every value fits a signed 64 bit (so not std::uint64_t or std::size_t).
template <class I>
concept FitsInt64 = std::integral<I> && !std::same_as<I, bool> &&
                    (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t));

// A JSON value: what answers are built from, and what the parser produces (it never makes Raw).
class Value {
 public:
  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, Raw>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  // clang-format off
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : v_(b) {}
  // clang-format on
  template <FitsInt64 I>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Raw r) : v_(std::move(r)) {}

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // The value as T, or nullptr when it holds another kind.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&v_);
  }
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

// Appends the compact JSON text of `value` (see writer.h for strings and numbers).
void Append(std::string& out, const Value& value);
std::string Encode(const Value& value);

}  // namespace tessavi::json
