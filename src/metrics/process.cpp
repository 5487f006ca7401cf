/*
 * Collects figures about the running process at the moment of the call and writes them as metric
 * families, announcing each with Family before its Sample. Two helpers read /proc for memory and
 * descriptors and fall back to 0 when they cannot open it; the rest comes from getrusage,
 * getrlimit and the start time passed in. Nothing is kept between calls.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace tessavi::metrics {

namespace {

// The second number in statm counts resident pages, so it is scaled by the page size: 2560 pages
// of 4096 bytes give 10485760.
double residentBytes() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) {
      pages = 0;
    }
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  // Counts directory entries: with 0, 1 and 2 open, the listing also shows the descriptor opendir
  // holds, so 4 are counted and 3 returned.
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void WriteProcess(Exposition& out, std::chrono::system_clock::time_point started) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 µs become 2.5.
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  out.Sample("process_cpu_seconds_total", seconds(usage.ru_utime) + seconds(usage.ru_stime));
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", residentBytes());
  out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.Sample("process_open_fds", openDescriptors());
  rlimit limit{};
  // The soft limit is the one reported; if it cannot be read, the family is left out rather than
  // shown as 0.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", static_cast<double>(limit.rlim_cur));
  }
  out.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.Sample("process_start_time_seconds",
             std::chrono::duration<double>(started.time_since_epoch()).count());
}

}  // namespace tessavi::metrics
