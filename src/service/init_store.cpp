/*
 * Prepares the store's database from the settings: validates them, connects (creating the database
 * if the server reports it unknown), runs the migration and prints one summary. Each step needs
 * the one before it, so the first failure prints its reason and ends with a failing status. The
 * created flag travels from connect() to the summary, which also compares the versions before and
 * after the migration.
 */
#include "service/init_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.h"
#include "common/write_all.h"
#include "sql/connection.h"
#include "store/schema.h"

namespace tessavi::service {

namespace {

// Server error codes of a right refused: a command on a table, access to a database.
constexpr int kCommandDenied = 1142;
constexpr int kDatabaseDenied = 1044;

// Returns the failing status so that a caller can print and leave in one statement.
int failed(std::string_view text) {
  WriteAll(STDOUT_FILENO, fmt::format("[失败] {}\n存储库未初始化\n", text));
  return EXIT_FAILURE;
}

// The store's database, created first when the server does not know it. Its name has the
// identifier form config::ParseStoreDb checked, and is quoted all the same.
Result<std::unique_ptr<sql::Connection>> connect(const sql::Options& options, bool& created) {
  auto c = sql::Connection::Open(options);
  // Only the unknown-database error leads on to creation; a refused password or an unreachable
  // host goes back to the caller as it is.
  if (c || c.error().native != store::kUnknownDatabase) {
    return c;
  }
  // Naming the missing database would make this connection fail too, so the copy selects none.
  sql::Options server = options;
  server.database.clear();
  auto bare = sql::Connection::Open(server);
  if (!bare) {
    return bare;
  }
  auto made = (*bare)->Run(fmt::format("CREATE DATABASE `{}`", options.database), {}, true);
  if (!made) {
    return std::unexpected(std::move(made.error().error));
  }
  // Set only once CREATE DATABASE has succeeded, so the summary never claims a database that
  // already existed.
  created = true;
  return sql::Connection::Open(options);
}

}  // namespace

int InitStore(const config::Settings& settings) {
  auto checked = config::Load(settings);
  if (!checked) {
    return failed("设置：" + checked.error().text);
  }
  if (checked->storeDb.empty()) {
    return failed("STORE_DB 未设置：没有要初始化的存储库");
  }
  const sql::Options options = StoreOptions(settings);
  const std::string where =
      fmt::format("{}@{}:{}/{}", options.user, options.host, options.port, options.database);
  auto explain = [&](const Error& e) {
    if (e.native == kCommandDenied || e.native == kDatabaseDenied) {
      return fmt::format("{}（--init-store 需要在数据库 {} 上的 CREATE 权限）", e.text,
                         options.database);
    }
    return e.text;
  };
  bool created = false;
  auto c = connect(options, created);
  if (!c) {
    return failed(fmt::format("存储库 {} 无法连接：{}", where, explain(c.error())));
  }
  auto migration = store::Migrate(**c);
  if (!migration) {
    return failed(fmt::format("初始化存储库 {} 失败：{}", where, explain(migration.error())));
  }
  std::string text;
  if (created) {
    text += fmt::format("[完成] 已创建数据库 {}\n", options.database);
  }
  // Equality is tested first, so from 0 counts as a fresh store only when the migration moved it;
  // from 2 to 3 would be reported as an upgrade.
  if (migration->from == migration->to) {
    text += fmt::format("[完成] 存储库 {} 的表已是版本 {}，没有改动\n", where, migration->to);
  } else if (migration->from == 0) {
    text += fmt::format("[完成] 存储库 {} 已建好表，版本 {}\n", where, migration->to);
  } else {
    text += fmt::format("[完成] 存储库 {} 的表已从版本 {} 升级到版本 {}\n", where, migration->from,
                        migration->to);
  }
  WriteAll(STDOUT_FILENO, text);
  return EXIT_SUCCESS;
}

}  // namespace tessavi::service
