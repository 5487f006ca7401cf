#include "model/database.h"

#include <fmt/format.h>

#include "common/process_log.h"

namespace tessavi::model {

Result<std::unique_ptr<sql::Database>> InitDB(sql::Options options) {
  ProcessLog(fmt::format("正在连接数据库: {}@{}:{}/{}", options.user, options.host, options.port,
                         options.database));

  auto opened = sql::Database::Open(options);
  if (!opened) {
    const Error& e = opened.error();
    return Fail(e.code, "连接数据库失败: " + e.text, e.native);
  }
  // The pool runs with the limits of `options` (their defaults in sql/database.h: 5 idle, 20
  // open, 5 minutes' lifetime, 3 minutes idle).
  sql::Database& db = **opened;
  if (auto ping = db.PingBlocking(); !ping) {
    const Error& e = ping.error();
    return Fail(e.code, "数据库连接测试失败: " + e.text, e.native);
  }
  ProcessLog("✓ 数据库连接成功");
  return std::move(*opened);
}

}  // namespace tessavi::model
