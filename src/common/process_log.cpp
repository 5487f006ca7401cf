/*
 * Formats local times and writes log lines, each stamped with the current time, to standard error.
 */
#include "common/process_log.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "common/write_all.h"

namespace tessavi {

std::string LocalDateTime(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 19 characters; were the text too long for the buffer, n would be 0 and
  // the result empty.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string LocalDateTimeNow() {
  return LocalDateTime(std::time(nullptr));
}

void ProcessLog(std::string_view text) {
  std::string line = LocalDateTimeNow();
  line += ' ';
  line += text;
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace tessavi
