// The user record's mapping from a row of the relay's `users` table.
#include "model/user.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/database.h"

namespace {

sql::Row row(std::vector<std::string> columns, std::vector<std::optional<std::string>> values) {
  return sql::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)),
                  std::move(values));
}

TEST(User, ReadsItsFiveColumnsByNameAndIgnoresTheOthers) {
  auto user =
      model::User::FromRow(row({"status", "email", "id", "password", "quota", "role", "username"},
                               {"1", "a@example.com", "42", "$2b$10$hash", "999", "100", "Ops"}));
  EXPECT_EQ(user.Id, 42);
  EXPECT_EQ(user.Username, "Ops");
  EXPECT_EQ(user.Password, "$2b$10$hash");
  EXPECT_EQ(user.Role, 100);
  EXPECT_EQ(user.Status, 1);
  EXPECT_EQ(model::User::TableName(), "users");
}

TEST(User, NullColumnsReadAsEmptyOrZero) {
  // A NULL status counts as disabled and a NULL hash never verifies.
  auto user =
      model::User::FromRow(row({"id", "username", "password", "role", "status"},
                               {"7", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(user.Id, 7);
  EXPECT_EQ(user.Username, "");
  EXPECT_EQ(user.Password, "");
  EXPECT_EQ(user.Role, 0);
  EXPECT_EQ(user.Status, 0);
}

}  // namespace
