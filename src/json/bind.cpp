/*
 * Fills a struct's fields from the members of a JSON object. BindFields has the body parsed into a
 * list of members, finds a target for each with findField and stores the value through the
 * target's pointer with assign. Required fields are tested with isZero only after the last member,
 * since a later duplicate can still change a field.
 */
#include "json/bind.h"

#include <fmt/format.h>

#include "common/text.h"
#include "json/parse.h"

namespace tessavi::json {

namespace {

const FieldTarget* findField(std::span<const FieldTarget> fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) {
      return &f;
    }
  }
  for (const auto& f : fields) {
    if (EqualsIgnoreAsciiCase(f.name, name)) {
      return &f;
    }
  }
  return nullptr;
}

Status assign(const FieldTarget& field, Value&& value) {
  // Null is accepted for either field type and does not undo an earlier duplicate: "a":"x"
  // followed by "a":null leaves "x".
  if (value.Is<std::nullptr_t>()) {
    return {};
  }
  if (auto* text = std::get_if<std::string*>(&field.destination)) {
    if (!value.Is<std::string>()) {
      return Fail(fmt::format("member \"{}\" must be a string", field.name));
    }
    **text = std::move(*value.As<std::string>());
    return {};
  }
  // 1.0, 1e2 and 2^63 come out of the parser as doubles, so they fail here.
  const std::int64_t* number = value.As<std::int64_t>();
  if (!number) {
    return Fail(fmt::format("member \"{}\" must be an integer that fits 64 bits", field.name));
  }
  *std::get<std::int64_t*>(field.destination) = *number;
  return {};
}

bool isZero(const FieldTarget& field) {
  if (auto* text = std::get_if<std::string*>(&field.destination)) {
    return (*text)->empty();
  }
  return *std::get<std::int64_t*>(field.destination) == 0;
}

}  // namespace

Status BindFields(std::string_view body, std::span<const FieldTarget> fields) {
  auto members = ParseObjectMembers(body, ParseOptions{.firstValueOnly = true});
  if (!members) {
    return std::unexpected(members.error());
  }
  for (auto& [name, value] : *members) {
    const FieldTarget* field = findField(fields, name);
    if (!field) {
      continue;
    }
    if (Status st = assign(*field, std::move(value)); !st) {
      return st;
    }
  }
  for (const auto& field : fields) {
    if (field.required && isZero(field)) {
      return Fail(fmt::format("required member \"{}\" is missing or empty", field.name));
    }
  }
  return {};
}

}  // namespace tessavi::json
