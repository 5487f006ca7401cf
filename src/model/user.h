#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "password/verify.h"

namespace tessavi::sql {
class Database;
class Row;
}  // namespace tessavi::sql

namespace tessavi::model {

// An account of the relay: a row of its `users` table, as far as this service uses it. The
// service only ever reads that table.
struct User {
  std::int64_t Id = 0;
  std::string Username;
  // In a row: the bcrypt hash. In the record handed to ValidateAndFill: the candidate password.
  // Never written to JSON or a log.
  std::string Password;
  std::int64_t Role = 0;
  std::int64_t Status = 0;  // 1: may sign in; any other value: disabled
  // Filled by ValidateAndFill: the row's hash, which the session's credential tag is made of.
  // Never written to JSON or a log.
  std::string StoredHash;

  // Asked by ValidateAndFill once the name was looked up and before anything is verified, with
  // the id of the account the name matched (absent when none did); false turns the sign-in away.
  using Admit = std::function<bool(std::optional<std::int64_t> account)>;

  static constexpr std::string_view TableName() { return "users"; }

  // The credential check of a sign-in, for a record holding the name and candidate password as
  // received: looks the name up (lowest id first), verifies the password, requires status 1, and
  // then fills Id, Role and Status. Fails with "用户名或密码错误" (unknown name, database error,
  // wrong password or unusable hash) or "用户已被禁用"; Username and Password stay as they were.
  // The error's code tells a refusal (Errc::kRefused) from a database failure (the database's
  // own code), whose text is still "用户名或密码错误". An unknown name still costs one cost-10
  // verification, so timing does not tell names apart. An account whose row has a `deleted_at`
  // that is not NULL counts as unknown. When too many verifications wait already the check
  // fails with Errc::kOverloaded, and when `gone` is set by the time the verification would run,
  // with Errc::kCancelled; neither computes anything. When `admit` turns the sign-in away, the
  // check fails with Errc::kCancelled too, without verifying.
  boost::asio::awaitable<tessavi::Status> ValidateAndFill(sql::Database& db,
                                                          password::Verifier& passwords,
                                                          password::Verifier::GoneMark gone = {},
                                                          const Admit& admit = {});

  // NULL columns read as "" or 0 (so a NULL status counts as disabled).
  static User FromRow(const sql::Row& row);
};

// One account by id, for the access gate; Errc::kNotFound when there is none (or its row is
// deleted: `deleted_at` not NULL).
boost::asio::awaitable<Result<User>> GetUserById(sql::Database& db, std::int64_t id);

}  // namespace tessavi::model
