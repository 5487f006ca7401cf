#pragma once

// Rows of the query layer made by hand, for the records' mapping tests.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/database.h"

namespace testenv {

// A row with these columns and values (std::nullopt for NULL).
inline tessavi::sql::Row RowOf(std::vector<std::string> columns,
                               std::vector<std::optional<std::string>> values) {
  return tessavi::sql::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)),
                           std::move(values));
}

}  // namespace testenv
