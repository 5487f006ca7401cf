/*
 * Stores a result row as one character buffer plus an offset and length per column. Add appends
 * values, which must come in column order; Get finds a column by name and returns a view into the
 * buffer, which the other getters convert. Such a view holds only until the next Add or Clear.
 */
#include <charconv>

#include "sql/database.h"

namespace tessavi::sql {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::size_t bytes)
    : columns_(std::move(columns)) {
  data_.reserve(bytes);
  spans_.reserve(columns_->size());
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns,
         const std::vector<std::optional<std::string>>& values)
    : Row(std::move(columns)) {
  for (const auto& value : values) {
    Add(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
}

void Row::Add(std::optional<std::string_view> value) {
  if (!value) {
    // The length kNull marks a NULL, which keeps it distinct from an empty text of length 0.
    spans_.emplace_back(0, kNull);
    return;
  }
  // Taken before the append: with "ab" stored, "cde" gets offset 2 and length 3.
  spans_.emplace_back(static_cast<std::uint32_t>(data_.size()),
                      static_cast<std::uint32_t>(value->size()));
  data_.append(*value);
}

void Row::Clear() {
  data_.clear();
  spans_.clear();
}

std::optional<std::string_view> Row::Get(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size() && i < spans_.size(); ++i) {
    if ((*columns_)[i] == column) {
      auto [offset, length] = spans_[i];
      if (length == kNull) {
        return std::nullopt;
      }
      return std::string_view(data_).substr(offset, length);
    }
  }
  return std::nullopt;
}

std::int64_t Row::Int(std::string_view column) const {
  auto text = Get(column);
  if (!text) {
    return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number in range: "12x" gives 0, as NULL does.
  if (ec != std::errc() || end != text->data() + text->size()) {
    return 0;
  }
  return value;
}

std::string Row::Text(std::string_view column) const {
  auto text = Get(column);
  return text ? std::string(*text) : std::string();
}

std::optional<std::string> Row::NullableText(std::string_view column) const {
  auto text = Get(column);
  if (!text) {
    return std::nullopt;
  }
  return std::string(*text);
}

}  // namespace tessavi::sql
