#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/error.h"

// Binding a JSON request body to a plain struct, for the handlers:
//
//   struct StatusRequest { std::int64_t Status = 0; };
//   auto body = json::Bind<StatusRequest>(c.request.body, json::Required("status",
//                                                                          &StatusRequest::Status));
//   if (!body) { ...answer "无效的参数"... }
//
// The rules: the body is JSON whatever its Content-Type says; only its first JSON value is read
// and anything after it is ignored (an incomplete first value fails); that value must be an
// object, or null, which counts as an object without members. Member names match field names
// without regard to ASCII letter case (an exact match is preferred); unknown members are ignored;
// when several members match one field they are applied in order, so the last one wins, and a
// matching member of the wrong type fails the binding wherever it stands. A null member leaves
// its field as it was. String fields take JSON strings only (invalid UTF-8 in them becomes
// U+FFFD); integer fields take JSON numbers written as integers that fit a signed 64 bit (not
// "1", 1.5, 1.0, 1e2 or 2^63). A required field must end up set and not zero: "" and 0 count as
// missing. The error's text says what failed; it is for logs and tests, not for the operator.
namespace tessavi::json {

template <class T, class M>
struct Field {
  std::string_view name;
  // clang-format off
  M T::* member;
  // clang-format on
  bool required;
};

// A field that must be present and not zero. Fields are std::string or std::int64_t members.
// clang-format off
template <class T, class M>
constexpr Field<T, M> Required(std::string_view name, M T::* member) {
  // clang-format on
  static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t>,
                "request body fields are std::string or std::int64_t");
  return Field<T, M>{name, member, true};
}

// Where one field's value goes; built by Bind().
struct FieldTarget {
  std::string_view name;
  bool required;
  std::variant<std::string*, std::int64_t*> destination;
};

// The untyped core of Bind(): fills the targets from `body` by the rules above.
Status BindFields(std::string_view body, std::span<const FieldTarget> fields);

// Binds `body` to a fresh T (value-initialised, then filled).
template <class T, class... M>
Result<T> Bind(std::string_view body, const Field<T, M>&... fields) {
  T out{};
  const FieldTarget targets[] = {
      FieldTarget{fields.name, fields.required, &(out.*fields.member)}...};
  if (Status bound = BindFields(body, targets); !bound) {
    return std::unexpected(bound.error());
  }
  return out;
}

}  // namespace tessavi::json
