/*
 * Keeps one process-wide key string, filled at start-up from the setting or from OpenSSL's random
 * generator and then handed out by reference.
 */
#include "config/session_key.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/process_log.h"
#include "config/config.h"

namespace config {

namespace {

std::string& key() {
  static std::string k;
  return k;
}

}  // namespace

Status InitSessionKey() {
  if (!SESSION_SECRET.empty()) {
    key() = SESSION_SECRET;
    return {};
  }
  std::string random(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()),
                 static_cast<int>(random.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(reason);
  }
  // Stored after RAND_bytes has succeeded, so a failure leaves the key as it was.
  key() = std::move(random);
  ProcessLog(
      "未设置 SESSION_SECRET，已生成随机会话密钥：重启后会话将失效，多个实例之间也不共享会话");
  return {};
}

const std::string& SessionKey() {
  return key();
}

}  // namespace config
