// Two instances with one SESSION_SECRET behind nginx (Debian's, a private configuration on
// loopback), against the real binaries and one private MariaDB: a session made on either is good
// on both, losing an instance under load costs only the requests it held, and one instance
// sweeps at a time.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "fake_upstream.h"
#include "test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testenv::HttpResponse;

constexpr int kFirstPort = 8081;
constexpr int kSecondPort = 8082;

// nginx in front of both instances, as the README's site has it (without TLS): round robin, a
// server that failed once is left out for a while, and only what is safe to repeat (and what
// never reached a server) is tried on the other one.
class Balancer {
 public:
  Balancer() : dir_(testenv::MakeTempDir("tessavi-nginx")), port_(testenv::FreePort()) {
    std::ofstream(dir_ + "/nginx.conf") << fmt::format(R"(
daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  log_format tries '$request_method $uri $status "$upstream_addr"';
  access_log {0}/access.log tries;
  upstream tessavi {{
    server 127.0.0.1:{2} max_fails=1 fail_timeout=30s;
    server 127.0.0.1:{3} max_fails=1 fail_timeout=30s;
    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{1};
    location / {{
      proxy_pass http://tessavi;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
      add_header X-Upstream $upstream_addr always;
    }}
  }}
}}
)",
                                                       dir_, port_, kFirstPort, kSecondPort);
    std::string conf = dir_ + "/nginx.conf";
    const char* argv[] = {"/usr/sbin/nginx", "-p", dir_.c_str(), "-c", conf.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("could not start /usr/sbin/nginx (scripts/install-deps.sh --test)");
    }
    for (int i = 0; i < 200 && !answers(); ++i) {
      std::this_thread::sleep_for(25ms);
    }
  }
  ~Balancer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  HttpResponse Send(std::string method, std::string target, std::string cookie,
                    std::optional<std::string> body = std::nullopt) {
    testenv::HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = {{"Host", "tessavi.test"}};
    if (!cookie.empty()) {
      request.headers.emplace_back("Cookie", cookie);
    }
    request.body = std::move(body);
    return testenv::Send(request, port_, "127.0.0.1", 20s);
  }
  // The access log: "METHOD PATH STATUS "UPSTREAMS"" per request, the upstreams tried in order.
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(testenv::ReadFile(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  bool answers() {
    try {
      Send("GET", "/healthz", "");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

bool listening(int port) {
  try {
    testenv::ClientSocket probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class TwoInstances {
 public:
  explicit TwoInstances(int channels, std::map<std::string, std::string> extra = {}) {
    db_.Start();
    db_.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " SELECT seq, 1, CONCAT('sk-', seq), CONCAT('ch-', seq), 1, '{}', 'gpt-4o-mini'"
                    " FROM seq_1_to_{}",
                    upstream_.BaseUrl(), channels));
    testenv::SignedInCookie(db_);  // the operator account, password "operator-pw"
    for (int port : {kFirstPort, kSecondPort}) {
      auto env = db_.ServiceEnv();  // one SESSION_SECRET for both
      env["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", port);
      env["TRUSTED_PROXIES"] = "127.0.0.1";
      for (auto& [k, v] : extra) {
        env[k] = v;
      }
      auto& server = servers_[port];
      server = std::make_unique<testenv::ServerProcess>();
      server->Start(env);
    }
    // nginx starts once both listen: a server it finds closed is left out for a while.
    for (int port : {kFirstPort, kSecondPort}) {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!listening(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(listening(port)) << servers_[port]->Stderr();
    }
    balancer_ = std::make_unique<Balancer>();
  }

  // Signs in through the balancer; the Cookie header value.
  std::string SignIn() {
    auto r = balancer_->Send("POST", "/api/login", "",
                             R"({"username":"operator","password":"operator-pw"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find(R"("success":true)"), std::string::npos) << r.body;
    auto value = testenv::CookieValue(r, "channel_session");
    return value ? "channel_session=" + *value : "";
  }

  testenv::PrivateMariaDb& Db() { return db_; }
  testenv::FakeUpstream& Upstream() { return upstream_; }
  Balancer& Front() { return *balancer_; }
  testenv::ServerProcess& Instance(int port) { return *servers_.at(port); }

 private:
  testenv::FakeUpstream upstream_;
  testenv::PrivateMariaDb db_;
  std::map<int, std::unique_ptr<testenv::ServerProcess>> servers_;
  std::unique_ptr<Balancer> balancer_;
};

std::string port(const HttpResponse& r) {
  return r.Header("X-Upstream").value_or("?");
}

TEST(Balancer, ASessionSignedInThroughTheBalancerIsGoodOnEitherInstance) {
  TwoInstances fleet(3);
  std::string cookie = fleet.SignIn();
  ASSERT_FALSE(cookie.empty());
  std::set<std::string> answeredBy;
  for (int i = 0; i < 20; ++i) {
    auto r = i % 2 == 0
                 ? fleet.Front().Send("GET", "/api/channels", cookie)
                 : fleet.Front().Send("PUT", "/api/channel/2/status", cookie, R"({"status":2})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find(R"("success":true)"), std::string::npos) << port(r) << " " << r.body;
    answeredBy.insert(port(r));
  }
  EXPECT_EQ(answeredBy, (std::set<std::string>{fmt::format("127.0.0.1:{}", kFirstPort),
                                               fmt::format("127.0.0.1:{}", kSecondPort)}));
  auto dashboard = fleet.Front().Send("GET", "/dashboard", cookie);
  EXPECT_EQ(dashboard.status, 200);
}

// What one client saw: each request's start and end and whether it succeeded, and the status
// its channel has after its last successful change.
struct Record {
  std::chrono::steady_clock::time_point start, end;
  bool ok = false;
  std::string what;
};

TEST(Balancer, LosingTheSweepingInstanceUnderLoadCostsOnlyTheRequestsItHeld) {
  TwoInstances fleet(8, {{"SWEEP_INTERVAL", "1s"}});
  // Exactly one instance sweeps.
  auto& first = fleet.Instance(kFirstPort);
  auto& second = fleet.Instance(kSecondPort);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto sweeps = [](testenv::ServerProcess& s) {
    std::string log = s.Stderr();
    std::size_t n = 0;
    for (auto at = log.find("渠道扫描完成"); at != std::string::npos;
         at = log.find("渠道扫描完成", at + 1)) {
      ++n;
    }
    return n;
  };
  while (sweeps(first) + sweeps(second) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(sweeps(first) + sweeps(second), 3u) << first.Stderr() << second.Stderr();
  const bool firstSweeps = sweeps(first) > 0;
  EXPECT_EQ(sweeps(firstSweeps ? second : first), 0u);
  testenv::ServerProcess& sweeper = firstSweeps ? first : second;
  testenv::ServerProcess& survivor = firstSweeps ? second : first;

  std::string cookie = fleet.SignIn();
  ASSERT_FALSE(cookie.empty());

  // Four clients, each changing its own channel back and forth, listing, and signing in. Each
  // goes on until it has made kRounds requests and kAfterwards of them began once the instance
  // was gone, however the machine schedules them.
  constexpr int kClients = 4;
  constexpr int kRounds = 120;
  constexpr int kAfterwards = 60;
  std::atomic<int> rounds{0};
  std::atomic<bool> gone{false};
  std::mutex mutex;
  std::vector<Record> records;
  std::map<int, int> lastAnswered;  // channel -> status of its last successful change
  auto client = [&](int channel) {
    int afterGone = 0;
    for (int i = 0; i < kRounds || afterGone < kAfterwards; ++i) {
      afterGone += gone ? 1 : 0;
      int status = 1 + (i % 2 == 0);
      struct Step {
        std::string method, target;
        std::optional<std::string> body;
      } steps[] = {
          {"PUT", fmt::format("/api/channel/{}/status", channel),
           fmt::format(R"({{"status":{}}})", status)},
          {"GET", "/api/channels", std::nullopt},
          {"POST", "/api/login", R"({"username":"operator","password":"operator-pw"})"},
      };
      const Step& step = steps[i % 3 == 2 ? (i % 2 ? 1 : 2) : 0];
      Record record;
      record.what = step.method + " " + step.target;
      record.start = std::chrono::steady_clock::now();
      try {
        auto r = fleet.Front().Send(step.method, step.target, step.method == "POST" ? "" : cookie,
                                    step.body);
        record.ok = r.status == 200 && r.body.find(R"("success":true)") != std::string::npos;
        record.what += fmt::format(" -> {} {} {}", r.status, port(r), r.body.substr(0, 80));
      } catch (const std::exception& e) {
        record.what += std::string(" -> ") + e.what();
      }
      record.end = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      if (record.ok && step.method == "PUT") {
        lastAnswered[channel] = status;
      }
      records.push_back(std::move(record));
      ++rounds;
    }
  };
  std::vector<std::thread> clients;
  for (int c = 1; c <= kClients; ++c) {
    clients.emplace_back(client, c);
  }
  while (rounds < kClients * kRounds / 4) {
    std::this_thread::sleep_for(1ms);
  }
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(sweeper.pid(), SIGKILL), 0);
  // Gone once reaped: its sockets are closed and a connection to it is refused.
  EXPECT_EQ(sweeper.WaitForExit(5s), 128 + SIGKILL);
  const auto goneAt = std::chrono::steady_clock::now();
  gone = true;
  for (auto& t : clients) {
    t.join();
  }

  // Every request that ended before the loss, or began once the instance was gone, succeeded:
  // nginx sent it, or sent it again, to the other. Only those under way while it died may fail.
  for (const auto& r : records) {
    if (r.start > goneAt) {
      EXPECT_TRUE(r.ok) << r.what;
    } else if (r.end < killedAt) {
      EXPECT_TRUE(r.ok) << r.what;
    }
  }
  // The rows say what the last successful answers said.
  for (const auto& [channel, status] : lastAnswered) {
    EXPECT_EQ(fleet.Db().Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", channel)),
              std::to_string(status))
        << "channel " << channel;
  }
  // nginx never repeated a sign-in on the other instance; it did repeat listings and changes
  // that the lost instance had refused or dropped.
  for (const auto& line : fleet.Front().AccessLog()) {
    if (line.starts_with("POST ")) {
      EXPECT_EQ(line.find(", "), std::string::npos) << line;
    }
  }

  // The other instance takes the sweeps over.
  EXPECT_TRUE(survivor.WaitForStderr("已取得渠道扫描锁", 20s)) << survivor.Stderr();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (sweeps(survivor) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(sweeps(survivor), 0u) << survivor.Stderr();
}

}  // namespace
