/*
 * Joins time stamp, text and line break into one string before handing it to WriteAll, as separate
 * writes could be split by other lines.
 */
#include "common/process_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "common/write_all.h"

namespace tessavi {

std::string LocalDateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The format gives 19 characters, so 32 bytes leave room.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void ProcessLog(std::string_view text) {
  std::string line = LocalDateTimeNow();
  line += ' ';
  line += text;
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace tessavi
