#include <unistd.h>

#include <cstdlib>

#include "common/process_log.h"
#include "config/config.h"
#include "config/session_key.h"
#include "model/database.h"

int main() {
  // The settings were read during program initialisation (config/config.cpp).
  if (auto db = model::InitDB(); !db) {
    ProcessLog("数据库初始化失败:" + db.error().text);
    return EXIT_FAILURE;
  }
  if (auto key = config::InitSessionKey(); !key) {
    ProcessLog("生成会话密钥失败:" + key.error().text);
    return EXIT_FAILURE;
  }

  // The web layer is assembled here; until then the connected process just waits.
  for (;;) pause();
}
