#include "config/config.h"

#include <cstdlib>

namespace config {

std::string getEnv(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  if (value != nullptr && *value != '\0') {
    return value;
  }
  return fallback;
}

// Defined in this order in one translation unit, so they are filled in this order.
const std::string DB_HOST = getEnv("DB_HOST", "127.0.0.1");
const std::string DB_PORT = getEnv("DB_PORT", "3366");
const std::string DB_USER = getEnv("DB_USER", "root");
const std::string DB_PASSWORD = getEnv("DB_PASSWORD", "");
const std::string DB_NAME = getEnv("DB_NAME", "quenlo_v2");
const std::string SESSION_SECRET = getEnv("SESSION_SECRET", "");
const std::string LOGIN_MIN_ROLE = getEnv("LOGIN_MIN_ROLE", "10");

}  // namespace config
