// Sign-ins while every core is kept busy by other processes: the password checks, which run at
// the lowest priority, fall behind, and clients give up. A check queued for a client that has gone
// leaves the queue at once, so that the queue's bound counts only sign-ins still waited for.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "eventually.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "sign-in-queue-metrics-token";

// One busy loop per core, each in a child process of its own, for as long as the object lives.
class CpuHogs {
 public:
  CpuHogs() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) {
          spins = spins + 1;
        }
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
    }
  }
  ~CpuHogs() { Stop(); }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

  std::size_t Count() const { return pids_.size(); }
  void Stop() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

std::string signIn(std::string_view username, std::string_view password) {
  std::string body = fmt::format(R"({{"username":"{}","password":"{}"}})", username, password);
  return fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// A figure of GET /metrics: the sample that starts with `series` and a blank.
std::optional<double> figure(std::string_view series) {
  auto r = testenv::Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
  std::string needle = "\n" + std::string(series) + " ";
  auto at = r.body.find(needle);
  if (r.status != 200 || at == std::string::npos) {
    return std::nullopt;
  }
  return std::stod(r.body.substr(at + needle.size()));
}

TEST(SignInQueue, ForgetsTheSignInsOfClientsThatLeftSoThatALiveOneIsStillQueued) {
  testenv::PrivateMariaDb db;
  db.Start();
  // The clients that leave sign in to an account whose hash takes long to check (cost 14): the
  // checks that run for them still run while the rest of the test happens. The operator's is
  // quick.
  db.Exec("INSERT INTO users (username, password, role, status) VALUES ('slow', '" +
          testenv::BcryptHash("slow-pw", 14) + "', 100, 1), ('operator', '" +
          testenv::BcryptHash("operator-pw") + "', 100, 1)");
  auto env = db.ServiceEnv();
  env["METRICS_TOKEN"] = kToken;
  env["MAX_CONNECTIONS_PER_CLIENT"] = "100000";
  env["LOGIN_FAILURES_PER_NAME"] = "0";
  env["LOGIN_FAILURES_PER_ADDRESS"] = "0";
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  // The server checks passwords on one thread per core, and queues 32 checks per thread.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t bound = 32 * threads;
  const std::string queued = "tessavi_bcrypt_waiting";
  const std::string skipped = "tessavi_bcrypt_verifications_total{result=\"skipped\"}";
  const std::string refused = "tessavi_bcrypt_verifications_total{result=\"refused\"}";

  CpuHogs hogs;
  ASSERT_EQ(hogs.Count(), threads);
  std::vector<std::unique_ptr<testenv::ClientSocket>> leaving;
  for (std::size_t i = 0; i < bound; ++i) {
    leaving.push_back(std::make_unique<testenv::ClientSocket>());
    ASSERT_TRUE(leaving.back()->Write(signIn("slow", "guess")));
  }
  ASSERT_TRUE(testenv::Eventually([&] { return figure(queued) == double(bound); }, 60s))
      << figure(queued).value_or(-1);
  // The queue is full: a sign-in now is refused.
  auto full = testenv::Request("POST", "/api/login", R"({"username":"operator","password":"x"})",
                               {{"Content-Type", "application/json"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"message":"登录请求过多，请稍后再试","success":false})");
  const double refusedBefore = figure(refused).value_or(-1);

  // Every one of those clients gives up. The checks that run for them go on (bcrypt cannot be
  // stopped halfway); the ones that wait leave the queue at once (how many checks a thread took
  // up meanwhile depends on how much CPU time the scheduler gave them).
  leaving.clear();
  EXPECT_TRUE(testenv::Eventually([&] { return figure(queued) <= double(threads); }, 10s))
      << figure(queued).value_or(-1);
  EXPECT_GE(figure(skipped).value_or(0), 1.0);

  // A live sign-in is queued, not refused, while the cores are still busy; once they are free
  // again the checks before it end, and it is signed in.
  testenv::ClientSocket live;
  ASSERT_TRUE(live.Write(signIn("operator", "operator-pw")));
  std::this_thread::sleep_for(500ms);
  hogs.Stop();
  std::string answer = live.Read("\"success\":", 120s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Set-Cookie: channel_session="), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
  EXPECT_EQ(figure(refused), refusedBefore);
}

}  // namespace
