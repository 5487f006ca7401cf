// The probe's HTTP client on its own, without the service around it: REQUESTS chat-completion
// requests sent at once through httpclient::Client from two I/O threads to an upstream that
// answers after DELAY_MS. Prints the wall time, each request's time over the delay (median, p99,
// max), the CPU time of the client's thread and of the whole process, and the peak memory.
//
//   tessavi-bench-httpclient UPSTREAM REQUESTS DELAY_MS [SPREAD_MS]
//
// With SPREAD_MS the requests start evenly over that many milliseconds instead of at once, as
// they do in the service, where each probe first waits for its database lookups.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "json/probe_body.h"

using namespace tessavi;

namespace {

// CPU seconds of the thread named `name` in this process (user + system).
double threadCpu(const std::string& name) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) {
      continue;
    }
    std::ifstream stat(base + "/stat");
    std::string field;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i == 14 || i == 15) {
        total += std::stod(field);
      }
    }
  }
  closedir(dir);
  return total / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s UPSTREAM REQUESTS DELAY_MS [SPREAD_MS]\n", argv[0]);
    return 2;
  }
  std::string url = std::string(argv[1]) + "/v1/chat/completions";
  int requests = std::atoi(argv[2]);
  double delayMs = std::atof(argv[3]);
  double spreadMs = argc > 4 ? std::atof(argv[4]) : 0;
  httpclient::GlobalInit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  httpclient::Client client(httpclient::ProxySettings::FromEnvironment());
  boost::asio::io_context io(2);
  std::vector<double> overMs(static_cast<std::size_t>(requests), -1);
  std::atomic<int> failed = 0;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&, i]() -> boost::asio::awaitable<void> {
          if (spreadMs > 0) {
            boost::asio::steady_timer wait(
                co_await boost::asio::this_coro::executor,
                started + std::chrono::microseconds(
                              static_cast<std::int64_t>(1000 * spreadMs * i / requests)));
            co_await wait.async_wait(boost::asio::use_awaitable);
          }
          httpclient::Request r;
          r.method = "POST";
          r.url = url;
          r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-x"}};
          r.body = json::ProbeRequestBody("gpt-4o-mini");
          auto begin = std::chrono::steady_clock::now();
          auto outcome = co_await client.Send(std::move(r));
          std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
          if (!outcome || outcome->status != 200) {
            if (failed++ == 0) {
              std::fprintf(stderr, "%s\n",
                           outcome ? "status not 200" : outcome.error().text.c_str());
            }
            co_return;
          }
          overMs[static_cast<std::size_t>(i)] = took.count() - delayMs;
        },
        boost::asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double processCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("requests %d, failed %d, wall %.3f s\n", requests, failed.load(), wall);
  if (failed == 0) {
    std::printf("time over the delay: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                percentile(overMs, 0.5), percentile(overMs, 0.99), percentile(overMs, 1.0));
  }
  std::printf("cpu: client thread %.3f s, whole process %.3f s; peak RSS %.1f MiB\n",
              threadCpu("httpclient"), processCpu, static_cast<double>(usage.ru_maxrss) / 1024);
  return failed == 0 ? 0 : 1;
}
