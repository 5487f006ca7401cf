/*
 * Repeats write(2) on whatever is left until the data is used up or a call fails.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tessavi {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    // After a short write the next turn sends only the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tessavi
