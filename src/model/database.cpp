#include "model/database.h"

#include <fmt/format.h>

#include "common/process_log.h"
#include "config/config.h"

namespace model {

namespace {

// Set once by InitDB and never closed: it lives as long as the process.
sql::Database* handle = nullptr;

}  // namespace

Status InitDB() {
  sql::Options options;
  options.user = config::DB_USER;
  options.password = config::DB_PASSWORD;
  options.host = config::DB_HOST;
  options.port = config::DB_PORT;
  options.database = config::DB_NAME;

  ProcessLog(fmt::format("正在连接数据库: {}@{}:{}/{}", config::DB_USER, config::DB_HOST,
                         config::DB_PORT, config::DB_NAME));

  auto opened = sql::Database::Open(options);
  if (!opened) {
    return Fail("连接数据库失败: " + opened.error().text, opened.error().code);
  }
  sql::Database& db = **opened;
  handle = opened->release();

  db.SetLimits(5, 20, std::chrono::minutes(5), std::chrono::minutes(3));

  if (auto ping = db.PingBlocking(); !ping) {
    return Fail("数据库连接测试失败: " + ping.error().text, ping.error().code);
  }
  ProcessLog("✓ 数据库连接成功");
  return {};
}

sql::Database& DB() {
  return *handle;
}

}  // namespace model
