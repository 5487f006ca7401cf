#include "model/database.h"

#include <fmt/format.h>

#include "common/process_log.h"

namespace tessavi::model {

sql::Options DatabaseOptions(const config::Settings& settings) {
  sql::Options options;
  options.user = settings.DB_USER;
  options.password = settings.DB_PASSWORD;
  options.host = settings.DB_HOST;
  options.port = settings.DB_PORT;
  options.database = settings.DB_NAME;
  return options;
}

Result<std::unique_ptr<sql::Database>> InitDB(const config::Settings& settings) {
  sql::Options options = DatabaseOptions(settings);

  ProcessLog(fmt::format("正在连接数据库: {}@{}:{}/{}", settings.DB_USER, settings.DB_HOST,
                         settings.DB_PORT, settings.DB_NAME));

  auto opened = sql::Database::Open(options);
  if (!opened) {
    const Error& e = opened.error();
    return Fail(e.code, "连接数据库失败: " + e.text, e.native);
  }
  sql::Database& db = **opened;

  db.SetLimits(5, 20, std::chrono::minutes(5), std::chrono::minutes(3));

  if (auto ping = db.PingBlocking(); !ping) {
    const Error& e = ping.error();
    return Fail(e.code, "数据库连接测试失败: " + e.text, e.native);
  }
  ProcessLog("✓ 数据库连接成功");
  return std::move(*opened);
}

}  // namespace tessavi::model
