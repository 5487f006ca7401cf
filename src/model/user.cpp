#include "model/user.h"

#include <utility>
#include <vector>

#include "password/bcrypt.h"
#include "password/verify.h"
#include "sql/database.h"

namespace tessavi::model {

namespace {

constexpr std::string_view kWrongCredentials = "用户名或密码错误";

// Verified against when the name finds no account, so that such a sign-in takes as long as one
// with a wrong password for a real account (whose hashes have cost 10).
constexpr int kDummyCost = 10;

}  // namespace

User User::FromRow(const sql::Row& row) {
  User user;
  user.Id = row.Int("id");
  user.Username = row.Text("username");
  user.Password = row.Text("password");
  user.Role = row.Int("role");
  user.Status = row.Int("status");
  return user;
}

boost::asio::awaitable<tessavi::Status> User::ValidateAndFill(sql::Database& db,
                                                              password::Verifier& passwords) {
  std::vector<sql::Value> args{Username};
  auto row = co_await db.First(
      "SELECT * FROM `users` WHERE username = ? ORDER BY `users`.`id` LIMIT 1", std::move(args));
  if (!row) {
    co_await passwords.Verify(password::DummyHash(kDummyCost), Password);
    Errc code = row.error().Is(Errc::kNotFound) ? Errc::kRefused : row.error().code;
    co_return Fail(code, std::string(kWrongCredentials));
  }
  User stored = FromRow(*row);
  if (!co_await passwords.Verify(std::move(stored.Password), Password)) {
    co_return Fail(Errc::kRefused, std::string(kWrongCredentials));
  }
  if (stored.Status != 1) {
    co_return Fail(Errc::kRefused, "用户已被禁用");
  }
  Id = stored.Id;
  Role = stored.Role;
  Status = stored.Status;
  co_return tessavi::Status{};
}

boost::asio::awaitable<Result<User>> GetUserById(sql::Database& db, std::int64_t id) {
  std::vector<sql::Value> args{id};
  auto row = co_await db.First(
      "SELECT * FROM `users` WHERE `users`.`id` = ? ORDER BY `users`.`id` LIMIT 1",
      std::move(args));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  co_return User::FromRow(*row);
}

}  // namespace tessavi::model
