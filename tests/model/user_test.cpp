// The user record's mapping from a row of the relay's `users` table.
#include "model/user.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "in_process_db.h"
#include "password/verify.h"
#include "rows.h"
#include "sql/database.h"

using namespace tessavi;

namespace {

// The columns are shuffled and include email and quota, so the values must be picked by name and
// not by position.
TEST(User, ReadsItsFiveColumnsByNameAndIgnoresTheOthers) {
  auto user = model::User::FromRow(
      testenv::RowOf({"status", "email", "id", "password", "quota", "role", "username"},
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
  auto user = model::User::FromRow(
      testenv::RowOf({"id", "username", "password", "role", "status"},
                     {"7", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(user.Id, 7);
  EXPECT_EQ(user.Username, "");
  EXPECT_EQ(user.Password, "");
  EXPECT_EQ(user.Role, 0);
  EXPECT_EQ(user.Status, 0);
}

// The credential check and the gate's lookup against the relay's table, in process.
class UserStore : public ::testing::Test {
 protected:
  // The accounts are inserted once for the suite, not before each test, so rows added by a test
  // stay for those after it and need an id and name of their own. Both accounts have the same
  // password, which leaves the status, 1 or 2, as what sets them apart.
  static void SetUpTestSuite() {
    store_ = new testenv::InProcessDb;
    store_->server().Exec(
        "INSERT INTO users (id, username, password, role, status) VALUES"
        " (1, 'ops', '" +
        testenv::BcryptHash("right-pw") +
        "', 100, 1),"
        " (2, 'gone', '" +
        testenv::BcryptHash("right-pw") + "', 100, 2);");
  }
  static void TearDownTestSuite() { delete store_; }
  // Runs one login on a fresh record that has just the name and password set. The record is handed
  // back through filled even after a refusal, so a test can see what the call left in it.
  static Status check(std::string name, std::string password, model::User* filled = nullptr) {
    model::User user;
    user.Username = std::move(name);
    user.Password = std::move(password);
    auto result = testenv::Await(user.ValidateAndFill(store_->db(), passwords_));
    if (filled != nullptr) {
      *filled = user;
    }
    return result;
  }
  static testenv::InProcessDb* store_;
  static password::Verifier passwords_;
};

testenv::InProcessDb* UserStore::store_ = nullptr;
password::Verifier UserStore::passwords_(1);

TEST_F(UserStore, ARightPasswordFillsIdRoleAndStatusAndKeepsTheNameAsTyped) {
  model::User user;
  // OPS finds the account stored as ops. The call adds id, role and status but leaves the typed
  // name and the plain password in the record, so neither is replaced by the stored value.
  ASSERT_TRUE(check("OPS", "right-pw", &user));
  EXPECT_EQ(user.Id, 1);
  EXPECT_EQ(user.Role, 100);
  EXPECT_EQ(user.Status, 1);
  EXPECT_EQ(user.Username, "OPS");
  EXPECT_EQ(user.Password, "right-pw");
}

TEST_F(UserStore, RefusalsSayWhyWithoutTellingWhichNamesExist) {
  // An unknown name and a wrong password give the same text. The disabled account reveals its
  // state only to the right password: gone with wrong-pw still gets the general answer.
  struct Case {
    const char* name;
    const char* password;
    const char* text;
  } cases[] = {
      {"ops", "wrong-pw", "用户名或密码错误"},
      {"nobody", "right-pw", "用户名或密码错误"},
      {"gone", "wrong-pw", "用户名或密码错误"},
      {"gone", "right-pw", "用户已被禁用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    model::User user;
    auto refused = check(c.name, c.password, &user);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(Errc::kRefused));
    EXPECT_EQ(refused.error().text, c.text);
    // The id stays 0 on each refusal, even when the password was right and only the status was
    // wrong.
    EXPECT_EQ(user.Id, 0);
  }
}

TEST_F(UserStore, ASoftDeletedAccountIsNoAccount) {
  // Apart from deleted_at this row would pass, with status 1 and the right password, so both the
  // login and the lookup by id must take that column into account.
  store_->server().Exec(
      "INSERT INTO users (id, username, password, role, status, deleted_at) VALUES (5, 'left', '" +
      testenv::BcryptHash("right-pw") + "', 100, 1, NOW(3))");
  auto refused = check("left", "right-pw");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Errc::kRefused));
  EXPECT_EQ(refused.error().text, "用户名或密码错误");
  auto lookup = testenv::Await(model::GetUserById(store_->db(), 5));
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().Is(Errc::kNotFound));
}

TEST_F(UserStore, LooksUpAnAccountById) {
  auto found = testenv::Await(model::GetUserById(store_->db(), 2));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->Username, "gone");
  EXPECT_EQ(found->Status, 2);
  auto missing = testenv::Await(model::GetUserById(store_->db(), 3));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Errc::kNotFound));
}

// Last of the suite (tests run in the order written): the database goes away for good.
TEST_F(UserStore, ADatabaseFailureKeepsTheTextButNotTheCodeOfARefusal) {
  store_->server().Kill();
  auto failed = check("ops", "right-pw");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "用户名或密码错误");
  // The text is that of a wrong password, but the code is not kRefused, so a caller can tell an
  // outage from a real refusal.
  EXPECT_FALSE(failed.error().Is(Errc::kRefused));
  auto lookup = testenv::Await(model::GetUserById(store_->db(), 1));
  ASSERT_FALSE(lookup);
  // An outage must not look like a missing account, which a caller could take to mean that the
  // user is gone.
  EXPECT_FALSE(lookup.error().Is(Errc::kNotFound));
}

}  // namespace
