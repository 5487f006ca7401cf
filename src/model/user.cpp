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

// A relay that deletes an account softly sets `deleted_at` and keeps the row: such a row counts as
// no row at all. Without the column nothing is deleted.
bool deleted(const sql::Row& row) {
  return row.Get("deleted_at").has_value();
}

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
                                                              password::Verifier& passwords,
                                                              password::Verifier::GoneMark gone,
                                                              const Admit& admit) {
  std::vector<sql::Value> args{Username};
  auto row = co_await db.First(
      "SELECT * FROM `users` WHERE username = ? ORDER BY `users`.`id` LIMIT 1", std::move(args));
  const bool found = row && !deleted(*row);
  if (admit && !admit(found ? std::optional(row->Int("id")) : std::nullopt)) {
    co_return Fail(Errc::kCancelled, "the sign-in was turned away");
  }
  // A name without an account is verified against a dummy hash all the same.
  std::string hash = found ? FromRow(*row).Password : password::DummyHash(kDummyCost);
  auto verdict = co_await passwords.Verify(std::move(hash), Password, std::move(gone));
  if (verdict == password::Verifier::Verdict::kBusy) {
    co_return Fail(Errc::kOverloaded, "too many verifications wait");
  }
  if (verdict == password::Verifier::Verdict::kSkipped) {
    co_return Fail(Errc::kCancelled, "the client went away");
  }
  if (!row) {
    Errc code = row.error().Is(Errc::kNotFound) ? Errc::kRefused : row.error().code;
    co_return Fail(code, std::string(kWrongCredentials));
  }
  if (!found || verdict != password::Verifier::Verdict::kMatch) {
    co_return Fail(Errc::kRefused, std::string(kWrongCredentials));
  }
  User stored = FromRow(*row);
  if (stored.Status != 1) {
    co_return Fail(Errc::kRefused, "用户已被禁用");
  }
  Id = stored.Id;
  Role = stored.Role;
  Status = stored.Status;
  StoredHash = std::move(stored.Password);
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
  if (deleted(*row)) {
    co_return Fail(Errc::kNotFound, "record not found");
  }
  co_return User::FromRow(*row);
}

}  // namespace tessavi::model
