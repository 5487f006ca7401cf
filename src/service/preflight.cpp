/*
 * Checks in advance whether the service could work with the given settings, and gathers the
 * findings in one Report. Preflight() judges the settings, then checkRelay() examines the relay's
 * database and checkStore() the store, each over its own connection. Either may stop early when a
 * later step would have nothing to work on, but the other still runs, so one run shows problems on
 * both sides. Only failures decide the outcome; warnings and information are just printed.
 */
#include "service/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "model/database.h"
#include "sql/connection.h"
#include "sql/database.h"
#include "store/schema.h"

namespace tessavi::service {

namespace {

// The families of SQL types a column may belong to; holds() maps each to the type names it
// accepts.
enum class Kind { kInteger, kText, kAny };

struct Column {
  std::string_view name;
  Kind kind;
};

// The columns the service reads (model/channel.cpp, model/user.cpp) and the kind of value each
// must hold. `users`.`deleted_at` is looked for on its own: it may be absent.
constexpr std::array<Column, 11> kChannelColumns{{{"id", Kind::kInteger},
                                                  {"name", Kind::kText},
                                                  {"status", Kind::kInteger},
                                                  {"type", Kind::kInteger},
                                                  {"key", Kind::kText},
                                                  {"base_url", Kind::kText},
                                                  {"test_model", Kind::kText},
                                                  {"models", Kind::kText},
                                                  {"response_time", Kind::kInteger},
                                                  {"test_time", Kind::kInteger},
                                                  {"created_time", Kind::kInteger}}};
// Both column lists drive checkTable(), so a column newly read by the service has to be added here
// for the preflight to notice its absence.
constexpr std::array<Column, 5> kUserColumns{{{"id", Kind::kInteger},
                                              {"username", Kind::kText},
                                              {"password", Kind::kText},
                                              {"role", Kind::kInteger},
                                              {"status", Kind::kInteger}}};

// What the service needs: SELECT on both tables, UPDATE on these columns of `channels`.
constexpr std::array<std::string_view, 3> kUpdatedColumns{"status", "response_time", "test_time"};

// Expects the bare DATA_TYPE, not the full COLUMN_TYPE: "varchar" matches kText, while
// "varchar(191)" would match nothing. The comparison is exact, so a type outside the lists, such
// as "decimal" or "enum", is refused.
bool holds(Kind kind, std::string_view dataType) {
  static constexpr std::array<std::string_view, 5> kIntegers{"tinyint", "smallint", "mediumint",
                                                             "int", "bigint"};
  static constexpr std::array<std::string_view, 6> kTexts{"char", "varchar",    "tinytext",
                                                          "text", "mediumtext", "longtext"};
  switch (kind) {
    case Kind::kInteger:
      return std::find(kIntegers.begin(), kIntegers.end(), dataType) != kIntegers.end();
    case Kind::kText:
      return std::find(kTexts.begin(), kTexts.end(), dataType) != kTexts.end();
    case Kind::kAny:
      return true;
  }
  return false;
}

// Collects the marked lines in the order they are added and counts the failures among them.
// Finish() adds the closing line and moves the text out, so it is called once, last.
class Report {
 public:
  void Pass(std::string_view text) { add("通过", text); }
  void Warn(std::string_view text) { add("警告", text); }
  void Info(std::string_view text) { add("信息", text); }
  void Fail(std::string_view text) {
    add("失败", text);
    ++failures_;
  }

  PreflightReport Finish() {
    if (failures_ == 0) {
      text_ += "检查通过：服务可以用这些设置启动\n";
    } else {
      text_ += fmt::format("检查未通过：{} 项失败\n", failures_);
    }
    return PreflightReport{std::move(text_), failures_ == 0};
  }

 private:
  // Counts nothing itself; Fail() does that, which keeps the other three marks from affecting the
  // result.
  void add(std::string_view mark, std::string_view text) {
    text_ += fmt::format("[{}] {}\n", mark, text);
  }
  std::string text_;
  int failures_ = 0;
};

// The kinds of the columns of `table` that the user can see: column name -> (type, data type).
using ColumnTypes = std::map<std::string, std::pair<std::string, std::string>>;

// Adds a single line for the table, whatever the number of faulty columns: with `key` missing and
// `status` of type varchar(10), both appear in one message and count as one failure. N is deduced,
// so the same code serves both lists.
template <std::size_t N>
void checkTable(Report& report, std::string_view table, const ColumnTypes& found,
                const std::array<Column, N>& wanted) {
  // The information schema lists only columns the user has some right on, so an absent table and
  // one hidden from the user look alike here.
  if (found.empty()) {
    report.Fail(fmt::format("表 {} 不存在（或此用户看不到它）", table));
    return;
  }
  std::vector<std::string> seen, problems;
  for (const Column& column : wanted) {
    auto it = found.find(std::string(column.name));
    if (it == found.end()) {
      problems.push_back(fmt::format("缺少列 {}", column.name));
    } else if (!holds(column.kind, it->second.second)) {
      problems.push_back(fmt::format("列 {} 的类型 {} 不是{}", column.name, it->second.first,
                                     column.kind == Kind::kInteger ? "整数" : "文本"));
    } else {
      seen.push_back(fmt::format("{} {}", column.name, it->second.first));
    }
  }
  if (problems.empty()) {
    report.Pass(fmt::format("表 {} 有服务读取的列：{}", table, fmt::join(seen, ", ")));
  } else {
    report.Fail(fmt::format("表 {}：{}", table, fmt::join(problems, "；")));
  }
}

// The privileges the user holds beyond what the service needs, from the information schema
// (which shows a user its own privileges and those of its current role).
std::vector<std::string> extraPrivileges(sql::Connection& c, const std::string& database,
                                         const std::string& store, std::string& failure) {
  // GRANTEE holds a quoted account, while CURRENT_USER() returns it without quotes, so app@% has
  // to be rebuilt as 'app'@'%'. In SQL, '''' is a string of one quote. If CURRENT_ROLE() is NULL,
  // its CONCAT is NULL as well and the first comparison alone decides.
  constexpr std::string_view kGrantee =
      "(GRANTEE = CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', "
      "SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''') "
      "OR GRANTEE = CONCAT('''', CURRENT_ROLE(), ''''))";
  // A set, because the same privilege can come both from the user and from the role; it also gives
  // the list a stable order.
  std::set<std::string> extra;
  auto global = sql::Rows(c, fmt::format("SELECT PRIVILEGE_TYPE AS p FROM information_schema."
                                         "USER_PRIVILEGES WHERE {}",
                                         kGrantee));
  auto schema = sql::Rows(c, fmt::format("SELECT TABLE_SCHEMA AS s, PRIVILEGE_TYPE AS p FROM "
                                         "information_schema.SCHEMA_PRIVILEGES WHERE {}",
                                         kGrantee));
  auto tables =
      sql::Rows(c, fmt::format("SELECT TABLE_SCHEMA AS s, TABLE_NAME AS t, PRIVILEGE_TYPE AS "
                               "p FROM information_schema.TABLE_PRIVILEGES WHERE {}",
                               kGrantee));
  auto columns =
      sql::Rows(c, fmt::format("SELECT TABLE_SCHEMA AS s, TABLE_NAME AS t, COLUMN_NAME AS c, "
                               "PRIVILEGE_TYPE AS p FROM information_schema."
                               "COLUMN_PRIVILEGES WHERE {}",
                               kGrantee));
  // All four levels must be readable, or the list would be incomplete. The caller has to look at
  // failure first, since an empty result alone means that nothing is in excess.
  for (auto* r : {&global, &schema, &tables, &columns}) {
    if (!*r) {
      failure = r->error().text;
      return {};
    }
  }
  for (const auto& row : *global) {
    std::string p = row.Text("p");
    // USAGE is how the server lists an account without global privileges, so it grants nothing.
    // Any other global privilege is more than the service needs.
    if (p != "USAGE") {
      extra.insert(fmt::format("{} ON *.*", p));
    }
  }
  // The store's own database, when this user is also the store's, is checked on its own.
  auto ours = [&](const std::string& schemaName) { return !store.empty() && schemaName == store; };
  // A right on a whole database is in excess even on the relay's own, because the service needs
  // only two of its tables.
  for (const auto& row : *schema) {
    if (!ours(row.Text("s"))) {
      extra.insert(fmt::format("{} ON {}.*", row.Text("p"), row.Text("s")));
    }
  }
  for (const auto& row : *tables) {
    std::string s = row.Text("s"), t = row.Text("t"), p = row.Text("p");
    if (ours(s)) {
      continue;
    }
    // UPDATE on the whole of `channels` is accepted here, although three columns would do.
    bool needed = s == database && ((p == "SELECT" && (t == "channels" || t == "users")) ||
                                    (p == "UPDATE" && t == "channels"));
    if (!needed) {
      extra.insert(fmt::format("{} ON {}.{}", p, s, t));
    }
  }
  for (const auto& row : *columns) {
    std::string s = row.Text("s"), t = row.Text("t"), col = row.Text("c"), p = row.Text("p");
    bool updated =
        std::find(kUpdatedColumns.begin(), kUpdatedColumns.end(), col) != kUpdatedColumns.end();
    // Column grants are held to the narrower rule: UPDATE on `status` is needed, while UPDATE on
    // `key` is listed as "UPDATE (key) ON" the table.
    bool needed = s == database && ((p == "SELECT" && (t == "channels" || t == "users")) ||
                                    (p == "UPDATE" && t == "channels" && updated));
    if (!needed && !ours(s)) {
      extra.insert(fmt::format("{} ({}) ON {}.{}", p, col, s, t));
    }
  }
  return {extra.begin(), extra.end()};
}

// The relay's database: the connection, the tables and columns, the rights, who may sign in.
void checkRelay(Report& report, const config::Settings& settings) {
  const std::string where = fmt::format("{}@{}:{}/{}", settings.DB_USER, settings.DB_HOST,
                                        settings.DB_PORT, settings.DB_NAME);
  auto opened = sql::Connection::Open(DatabaseOptions(settings));
  if (!opened) {
    report.Fail(fmt::format("数据库 {} 无法连接：{}", where, opened.error().text));
    return;
  }
  sql::Connection& c = **opened;
  auto version = sql::Rows(c, "SELECT VERSION() AS v");
  // An empty result has no error to quote, and front() below needs a row, so both cases end the
  // check here.
  if (!version || version->empty()) {
    report.Fail(
        fmt::format("数据库 {} 没有回答：{}", where, version ? "空结果" : version.error().text));
    return;
  }
  report.Pass(fmt::format("数据库 {} 可以连接，服务器版本 {}", where, version->front().Text("v")));

  // Tables and columns, as far as the user can see them.
  auto columns =
      sql::Rows(c,
                "SELECT TABLE_NAME AS t, COLUMN_NAME AS c, COLUMN_TYPE AS type, DATA_TYPE AS "
                "kind FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                "TABLE_NAME IN ('channels', 'users')");
  if (!columns) {
    report.Fail("读取表结构失败：" + columns.error().text);
    return;
  }
  // Table name to its columns. Looking up a table that returned no rows creates an empty entry,
  // which checkTable() reports as missing.
  std::map<std::string, ColumnTypes> tables;
  for (const auto& row : *columns) {
    tables[row.Text("t")][row.Text("c")] = {row.Text("type"), row.Text("kind")};
  }
  checkTable(report, "channels", tables["channels"], kChannelColumns);
  checkTable(report, "users", tables["users"], kUserColumns);
  const bool hasDeletedAt = tables["users"].contains("deleted_at");
  // With no visible columns in `users` neither line is added, since checkTable() has already
  // reported the table.
  if (hasDeletedAt) {
    report.Info("users 有 deleted_at 列：deleted_at 不为 NULL 的账号视为已删除，不能登录");
  } else if (!tables["users"].empty()) {
    report.Info("users 没有 deleted_at 列：所有账号都视为未删除");
  }

  // The rights themselves, tried: the server checks them before it looks at a row.
  for (std::string_view table : {"channels", "users"}) {
    // LIMIT 0 fetches no rows, but the statement still fails if the right is missing.
    if (auto read = sql::Rows(c, fmt::format("SELECT * FROM `{}` LIMIT 0", table)); !read) {
      report.Fail(fmt::format("不能 SELECT {}：{}", table, read.error().text));
    } else {
      report.Pass(fmt::format("可以 SELECT {}", table));
    }
  }
  // Holds the first failure of the attempt. If the transaction cannot be started, the UPDATE is
  // not tried and the same message below gives the reason.
  Status update = c.Control("START TRANSACTION", true)
                      ? Status{}
                      : Status{std::unexpected(Error(Errc::kFailed, "START TRANSACTION 失败"))};
  if (update) {
    // WHERE 1 = 0 matches no row and each column is set to itself, so only the rights are
    // exercised; the transaction is rolled back in any case. The columns are those of
    // kUpdatedColumns and have to change with them.
    auto tried = sql::Rows(c,
                           "UPDATE `channels` SET `status` = `status`, `response_time` = "
                           "`response_time`, `test_time` = `test_time` WHERE 1 = 0");
    if (!tried) {
      update = std::unexpected(tried.error());
    }
    (void)c.Control("ROLLBACK", false);
  }
  if (!update) {
    report.Fail("不能 UPDATE channels（status、response_time、test_time）：" + update.error().text);
  } else {
    report.Pass("可以 UPDATE channels（status、response_time、test_time）");
  }
  std::string privilegeFailure;
  // The relay's user may also be the store's (STORE_USER defaults to DB_USER).
  const sql::Options store = StoreOptions(settings);
  // Host and port are compared too, because the same user name on another server is a different
  // account with its own grants.
  const bool sameUser = store.user == settings.DB_USER && store.host == settings.DB_HOST &&
                        store.port == settings.DB_PORT;
  // With different accounts an empty store name is passed, so rights the relay's user holds on the
  // store's database count as excess.
  auto extra = extraPrivileges(c, settings.DB_NAME, sameUser ? settings.STORE_DB : std::string(),
                               privilegeFailure);
  // Not being able to list the privileges is only a warning, as the rights the service needs were
  // tried directly above.
  if (!privilegeFailure.empty()) {
    report.Warn("读取此用户的权限失败：" + privilegeFailure);
  } else if (!extra.empty()) {
    report.Warn(
        fmt::format("此用户的权限多于服务所需（只需 SELECT channels、users 和 UPDATE "
                    "channels）：{}",
                    fmt::join(extra, ", ")));
  } else {
    report.Pass("此用户没有多余的权限");
  }

  // Who may sign in.
  auto role = config::ParseRole(settings.LOGIN_MIN_ROLE);
  // Skipped without a line when the role does not parse or `users` is not visible, as there is
  // nothing to count by.
  if (role && !tables["users"].empty()) {
    std::string statement = "SELECT COUNT(*) AS n FROM `users` WHERE `status` = 1 AND `role` >= ?";
    // Added only when the column exists; naming an absent one would make the whole statement fail.
    if (hasDeletedAt) {
      statement += " AND `deleted_at` IS NULL";
    }
    std::vector<sql::Value> args{*role};
    auto counted = sql::Rows(c, statement, args);
    if (!counted || counted->empty()) {
      report.Fail("统计可登录账号失败：" +
                  (counted ? std::string("空结果") : counted.error().text));
    } else if (std::int64_t n = counted->front().Int("n"); n == 0) {
      report.Warn(fmt::format("没有账号可以登录（status 为 1 且 role ≥ {}）", *role));
    } else {
      report.Pass(fmt::format("{} 个账号可以登录（status 为 1 且 role ≥ {}）", n, *role));
    }
  }
}

// The store, when STORE_DB names one: the connection, the tables' version and the rights.
void checkStore(Report& report, const config::Settings& settings) {
  auto checked = config::Load(settings);
  // Silent on invalid settings because Preflight() has already reported them; an empty storeDb
  // means that no store is in use.
  if (!checked || checked->storeDb.empty()) {
    return;
  }
  const sql::Options options = StoreOptions(settings);
  const std::string where =
      fmt::format("{}@{}:{}/{}", options.user, options.host, options.port, options.database);
  auto opened = sql::Connection::Open(options);
  if (!opened) {
    report.Fail(fmt::format("存储库 {} 无法连接：{}", where, opened.error().text));
    return;
  }
  auto version = store::SchemaVersion(**opened);
  if (!version) {
    report.Fail(fmt::format("读取存储库 {} 的版本失败：{}", where, version.error().text));
    return;
  }
  // Only an exact match goes on to the rights: with 3 expected, 2 asks for --init-store and 4 is
  // refused as newer than this build knows.
  if (*version < store::kSchemaVersion) {
    report.Fail(
        fmt::format("存储库 {} 未初始化或版本过旧（版本 {}，需要 {}）：请先运行 "
                    "tessavi --init-store",
                    where, *version, store::kSchemaVersion));
    return;
  }
  if (*version > store::kSchemaVersion) {
    report.Fail(fmt::format("存储库 {} 的版本 {} 比这个版本的 tessavi 认识的 {} 新", where,
                            *version, store::kSchemaVersion));
    return;
  }
  report.Pass(fmt::format("存储库 {} 可以连接，表的版本 {}", where, *version));
  auto missing = store::MissingRights(**opened);
  // Each missing right is a failure of its own, so two of them add 2 to the final count.
  for (const std::string& right : missing) {
    report.Fail("存储库权限不足：不能 " + right);
  }
  if (missing.empty()) {
    report.Pass("可以 SELECT、INSERT、UPDATE、DELETE 存储库的表");
  }
}

}  // namespace

PreflightReport Preflight(const config::Settings& settings) {
  Report report;
  // A failure here does not end the run: the checks below still use the settings as given, so a
  // connection problem shows up in the same report.
  if (auto checked = config::Load(settings); !checked) {
    report.Fail("设置：" + checked.error().text);
  } else {
    report.Pass("设置的格式都正确");
  }
  if (settings.SESSION_SECRET.empty()) {
    report.Warn(
        "SESSION_SECRET 未设置：每次启动都会换一个密钥，重启后所有人都要重新登录，"
        "多个实例也不接受彼此的会话");
  }
  for (const std::string& warning : config::ShortSecrets(settings)) {
    report.Warn(warning);
  }

  checkRelay(report, settings);
  checkStore(report, settings);
  return report.Finish();
}

}  // namespace tessavi::service
