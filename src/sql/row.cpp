#include <charconv>

#include "sql/database.h"

namespace sql {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns,
         std::vector<std::optional<std::string>> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

std::optional<std::string_view> Row::Get(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
    if ((*columns_)[i] == column) {
      if (!values_[i]) return std::nullopt;
      return std::string_view(*values_[i]);
    }
  }
  return std::nullopt;
}

std::int64_t Row::Int(std::string_view column) const {
  auto text = Get(column);
  if (!text) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return value;
}

std::string Row::Text(std::string_view column) const {
  auto text = Get(column);
  return text ? std::string(*text) : std::string();
}

std::optional<std::string> Row::NullableText(std::string_view column) const {
  auto text = Get(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace sql
