#include "common/process_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tessavi {

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LocalDateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void ProcessLog(std::string_view text) {
  std::string line = LocalDateTimeNow();
  line += ' ';
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace tessavi
