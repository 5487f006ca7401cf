// Thousands of client connections that stay open and idle, some without a word and some after
// one answer, do not keep the real binary from serving others. The service raises its own
// open-file limit at start-up, so it does not depend on the limit it was started with.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_env.h"

namespace {

using namespace std::chrono_literals;

// Connection `index` comes from 127.0.2.x, 200 per address: the service allows 256 per client.
int connectToService(int index) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (2u << 8) | static_cast<unsigned>(1 + index / 200));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(8080);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// Sends a GET on an open connection and reads its answer (with Content-Length) whole; returns
// the status, or 0 when the connection failed or the answer did not come within 10 seconds.
int getOn(int fd, const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t headEnd = std::string::npos, length = 0;
  while (headEnd == std::string::npos || in.size() < headEnd + 4 + length) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return 0;
    }
    char buffer[16 * 1024];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return 0;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      auto at = in.find("Content-Length: ");
      if (at == std::string::npos || at > headEnd) {
        return 0;
      }
      length = std::stoul(in.substr(at + 16));
    }
  }
  return std::stoi(in.substr(9, 3));
}

int openDescriptors(int pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// The soft and hard open-file limits of a process, as /proc/<pid>/limits writes them.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) {
      continue;
    }
    std::istringstream fields(line.substr(14));
    std::pair<std::string, std::string> found;
    fields >> found.first >> found.second;
    return found;
  }
  return {};
}

TEST(IdleConnections, TwoThousandHeldOpenDoNotKeepOthersFromBeingServed) {
  constexpr int kSilent = 1000;     // connected, nothing sent
  constexpr int kKeptAlive = 1000;  // one request answered, then idle
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kSilent + kKeptAlive + 512) {
    GTEST_SKIP() << "the hard open-file limit (" << limit.rlim_max << ") is too low";
  }

  testenv::PrivateMariaDb db;
  db.Start();
  const std::string cookie = testenv::SignedInCookie(db);
  db.Exec("INSERT INTO channels (name, `key`, status, base_url) VALUES ('c', 'k', 1, '')");

  // The service starts with a soft limit below what the idle connections need.
  rlimit low = limit;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  testenv::ServerProcess server;
  server.Start(db.ServiceEnv());
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  // It raised its own soft limit to the hard one.
  auto [soft, hard] = openFileLimits(server.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");

  std::vector<int> silent, keptAlive;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(connectToService(i));
  }
  for (int i = 0; i < kKeptAlive; ++i) {
    keptAlive.push_back(connectToService(kSilent + i));
    ASSERT_EQ(getOn(keptAlive.back(), "/static/css/style.css"), 200) << "connection " << i;
  }
  // The service has taken every one of them (each holds a descriptor there), not left them
  // waiting in the listen queue.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (openDescriptors(server.pid()) < kSilent + kKeptAlive &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(openDescriptors(server.pid()), kSilent + kKeptAlive);

  // Others are served meanwhile: pages, sign-in, the API.
  EXPECT_EQ(testenv::Get("/login").status, 200);
  auto list = testenv::Get("/api/channels", {{"Cookie", cookie}});
  EXPECT_TRUE(list.body.starts_with(R"({"data":[{"id":)")) << list.body;
  auto signIn =
      testenv::Request("POST", "/api/login", R"({"username":"operator","password":"operator-pw"})");
  EXPECT_NE(signIn.body.find("登录成功"), std::string::npos) << signIn.body;

  // None of the idle connections was closed, and the kept-alive ones still answer.
  std::vector<pollfd> all;
  for (int fd : silent) {
    all.push_back({fd, POLLIN, 0});
  }
  for (int fd : keptAlive) {
    all.push_back({fd, POLLIN, 0});
  }
  EXPECT_EQ(::poll(all.data(), all.size(), 0), 0) << "an idle connection was closed or written to";
  EXPECT_EQ(getOn(keptAlive.front(), "/login"), 200);
  EXPECT_EQ(getOn(keptAlive.back(), "/login"), 200);

  for (int fd : silent) {
    ::close(fd);
  }
  for (int fd : keptAlive) {
    ::close(fd);
  }
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
