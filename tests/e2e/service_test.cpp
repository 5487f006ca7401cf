// The service as a service manager runs it, against the real binary and a private MariaDB: the
// graceful stop on SIGTERM and SIGINT, readiness and watchdog pings over the notify protocol.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::ClientSocket;

// A private database with one channel whose upstream is `upstream`, and the service on it.
class Service {
 public:
  explicit Service(testenv::FakeUpstream& upstream) {
    db_.Start();
    db_.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " VALUES (1, 1, 'sk-1', 'ch-1', 1, '{}', 'gpt-4o-mini')",
                    upstream.BaseUrl()));
    cookie_ = testenv::SignedInCookie(db_);
  }
  void Start(std::map<std::string, std::string> extra = {}) {
    auto env = db_.ServiceEnv();
    for (auto& [k, v] : extra) {
      env[k] = v;
    }
    server_.Start(env);
    ASSERT_TRUE(server_.WaitUntilListening()) << server_.Stderr();
  }
  void Signal(int sig) { ASSERT_EQ(kill(server_.pid(), sig), 0); }
  // A request sent on a connection of its own, without waiting for the answer.
  std::unique_ptr<ClientSocket> Begin(std::string_view method, std::string_view target,
                                      std::string_view body = {}) {
    auto socket = std::make_unique<ClientSocket>();
    std::string request =
        fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nCookie: {}\r\n", method, target, cookie_);
    if (!body.empty() || method == "PUT") {
      request += fmt::format("Content-Length: {}\r\n", body.size());
    }
    request += "\r\n";
    request += body;
    EXPECT_TRUE(socket->Write(request));
    return socket;
  }
  std::optional<std::string> Column(std::string_view column) {
    return db_.Scalar(fmt::format("SELECT {} FROM channels WHERE id = 1", column));
  }

  testenv::PrivateMariaDb& Db() { return db_; }
  testenv::ServerProcess& Server() { return server_; }

 private:
  testenv::PrivateMariaDb db_;
  testenv::ServerProcess server_;
  std::string cookie_;
};

bool refused(int port = 8080) {
  try {
    ClientSocket socket(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST(GracefulStop, AnswersRequestsInFlightClosesIdleConnectionsAndExitsZero) {
  testenv::FakeUpstream upstream;
  upstream.OnRequest([](const testenv::RecordedRequest&) {
    auto reply = testenv::FakeUpstream::DefaultReply();
    reply.delay = 3000ms;
    return reply;
  });
  Service service(upstream);
  service.Start();

  // A keep-alive connection after one answer, one that never sent anything, one whose request
  // head is half sent, and a probe waiting on its upstream.
  ClientSocket keptAlive;
  ASSERT_TRUE(keptAlive.Write("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_NE(keptAlive.Read("ok\n").find("200 OK"), std::string::npos);
  ClientSocket silent;
  ClientSocket halfSent;
  ASSERT_TRUE(halfSent.Write("GET /readyz HTTP/1.1\r\nHost: localhost\r\n"));
  auto probe = service.Begin("GET", "/api/channel/1/test");
  ASSERT_TRUE(upstream.WaitForRequests(1));

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Server().WaitForStderr("正在停止服务…")) << service.Server().Stderr();
  EXPECT_TRUE(keptAlive.ClosedWithin(5s));
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_EQ(silent.Received(), "");
  EXPECT_TRUE(refused());
  // The probe is still waiting on its upstream: the process serves on.
  EXPECT_TRUE(service.Server().Running());

  // The request that was arriving is answered, as not ready, and its connection closed.
  ASSERT_TRUE(halfSent.Write("\r\n"));
  ASSERT_TRUE(halfSent.ClosedWithin(5s));
  EXPECT_TRUE(halfSent.Received().starts_with("HTTP/1.1 503 ")) << halfSent.Received();
  EXPECT_NE(halfSent.Received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(halfSent.Received().find("stopping\n"), std::string::npos);

  // The probe finishes, is answered and recorded.
  ASSERT_TRUE(probe->ClosedWithin(10s));
  EXPECT_TRUE(probe->Received().starts_with("HTTP/1.1 200 OK")) << probe->Received();
  EXPECT_NE(probe->Received().find(R"("success":true)"), std::string::npos) << probe->Received();
  EXPECT_NE(probe->Received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(service.Column("test_time").has_value());

  EXPECT_EQ(service.Server().WaitForExit(10s), 0);
  std::string log = service.Server().Stderr();
  auto stopping = log.find("正在停止服务…");
  auto stopped = log.find("服务已停止");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped);
}

TEST(GracefulStop, AbandonsProbesStillWaitingOnTheirUpstreamAtTheBound) {
  testenv::FakeUpstream upstream;
  upstream.OnRequest([](const testenv::RecordedRequest&) {
    testenv::Reply reply;
    reply.neverAnswer = true;
    return reply;
  });
  Service service(upstream);
  service.Start({{"SHUTDOWN_TIMEOUT", "1s"}});
  auto probe = service.Begin("GET", "/api/channel/1/test");
  ASSERT_TRUE(upstream.WaitForRequests(1));

  service.Signal(SIGINT);
  EXPECT_EQ(service.Server().WaitForExit(15s), 0) << service.Server().Stderr();
  EXPECT_TRUE(probe->ClosedWithin(5s));
  EXPECT_EQ(probe->Received(), "");
  EXPECT_EQ(service.Column("test_time"), std::nullopt);
  EXPECT_EQ(service.Column("response_time"), std::nullopt);
  EXPECT_NE(service.Server().Stderr().find("服务已停止"), std::string::npos);
}

// A connection of the test's own that holds channel 1's row locked until Release().
class RowLock {
 public:
  explicit RowLock(const testenv::PrivateMariaDb& db) : mysql_(mysql_init(nullptr)) {
    if (!mysql_real_connect(mysql_, "127.0.0.1", testenv::PrivateMariaDb::kUser,
                            testenv::PrivateMariaDb::kPassword, db.database().c_str(),
                            static_cast<unsigned>(db.port()), nullptr, 0)) {
      throw std::runtime_error(mysql_error(mysql_));
    }
    exec("START TRANSACTION");
    exec("SELECT id FROM channels WHERE id = 1 FOR UPDATE");
  }
  ~RowLock() { mysql_close(mysql_); }
  void Release() { exec("COMMIT"); }

 private:
  void exec(const char* statement) {
    if (mysql_query(mysql_, statement) != 0) {
      throw std::runtime_error(mysql_error(mysql_));
    }
    if (MYSQL_RES* result = mysql_store_result(mysql_)) {
      mysql_free_result(result);
    }
  }
  MYSQL* mysql_;
};

TEST(GracefulStop, AStatusChangeSentToTheDatabaseCompletesEvenPastTheBound) {
  testenv::FakeUpstream upstream;
  Service service(upstream);
  service.Start({{"SHUTDOWN_TIMEOUT", "1s"}});
  RowLock lock(service.Db());
  auto change = service.Begin("PUT", "/api/channel/1/status", R"({"status":2})");
  // The service's UPDATE waits for the row.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service.Db().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                             " WHERE info LIKE 'UPDATE `channels`%'") != "1") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }

  service.Signal(SIGTERM);
  // Past the bound the statement still waits, and so does the process.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(service.Server().Running());
  EXPECT_EQ(service.Column("status"), "1");

  lock.Release();
  EXPECT_EQ(service.Server().WaitForExit(15s), 0) << service.Server().Stderr();
  EXPECT_EQ(service.Column("status"), "2");
  EXPECT_TRUE(change->ClosedWithin(5s));
}

TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnceWithStatusOne) {
  testenv::FakeUpstream upstream;
  upstream.OnRequest([](const testenv::RecordedRequest&) {
    testenv::Reply reply;
    reply.neverAnswer = true;
    return reply;
  });
  Service service(upstream);
  service.Start();
  auto probe = service.Begin("GET", "/api/channel/1/test");
  ASSERT_TRUE(upstream.WaitForRequests(1));
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Server().WaitForStderr("正在停止服务…"));
  EXPECT_TRUE(service.Server().Running());
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Server().WaitForExit(5s), 1);
  EXPECT_EQ(service.Server().Stderr().find("服务已停止"), std::string::npos);
}

// The receiving end of the notify protocol: a datagram socket in a folder of its own, as a
// service manager opens it.
class NotifySocket {
 public:
  NotifySocket() : path_(testenv::MakeTempDir("tessavi-notify") + "/notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind " + path_);
    }
  }
  ~NotifySocket() { close(fd_); }
  const std::string& Path() const { return path_; }

  // The next message within `limit`, or nothing.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
  }
  // How many messages holding `needle` arrive within `span`.
  int Count(std::string_view needle, std::chrono::milliseconds span) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      auto message = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (message && message->find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool listening(int port = 8080) {
  return !refused(port);
}

// Threads of `pid` that run the I/O loop: the main thread and those named "web-io".
std::vector<pid_t> ioThreads(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    pid_t tid = std::stoi(entry.path().filename().string());
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (tid == pid || name == "web-io") {
      out.push_back(tid);
    }
  }
  return out;
}

// Holds the given threads stopped (ptrace), the rest of the process running, until it goes.
class StoppedThreads {
 public:
  explicit StoppedThreads(std::vector<pid_t> tids) : tids_(std::move(tids)) {
    for (pid_t tid : tids_) {
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
          ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        throw std::runtime_error(fmt::format("ptrace {}: {}", tid, std::strerror(errno)));
      }
      int status = 0;
      waitpid(tid, &status, __WALL);
    }
  }
  ~StoppedThreads() {
    for (pid_t tid : tids_) {
      ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
  }

 private:
  std::vector<pid_t> tids_;
};

TEST(ServiceManager, HearsReadyOnlyOnceThePortListensAndWatchdogPingsWhileTheIoThreadsRun) {
  testenv::FakeUpstream upstream;
  Service service(upstream);
  NotifySocket manager;
  auto env = service.Db().ServiceEnv();
  env["NOTIFY_SOCKET"] = manager.Path();
  env["WATCHDOG_USEC"] = "1000000";
  service.Server().Start(env);

  auto ready = manager.Next(20s);
  while (ready && ready->find("READY=1") == std::string::npos) {
    ready = manager.Next(20s);
  }
  ASSERT_TRUE(ready.has_value()) << service.Server().Stderr();
  EXPECT_TRUE(listening());
  EXPECT_NE(ready->find("STATUS=服务启动在 http://localhost:8080"), std::string::npos) << *ready;
  EXPECT_GE(manager.Count("WATCHDOG=1", 1500ms), 3);

  {
    // The I/O threads hang: no ping, although the watchdog's own thread runs on.
    StoppedThreads hung(ioThreads(service.Server().pid()));
    manager.Count("WATCHDOG=1", 600ms);  // a ping for a task that ran just before
    EXPECT_EQ(manager.Count("WATCHDOG=1", 1500ms), 0);
  }
  EXPECT_GE(manager.Count("WATCHDOG=1", 1500ms), 2);

  service.Signal(SIGTERM);
  EXPECT_GE(manager.Count("STOPPING=1", 3s), 1);
  EXPECT_EQ(service.Server().WaitForExit(10s), 0);
}

TEST(ServiceManager, HearsNothingWhenTheDatabaseCheckFails) {
  testenv::FakeUpstream upstream;
  Service service(upstream);
  NotifySocket manager;
  auto env = service.Db().ServiceEnv();
  env["NOTIFY_SOCKET"] = manager.Path();
  env["DB_PASSWORD"] = "wrong";
  service.Server().Start(env);
  EXPECT_EQ(service.Server().WaitForExit(20s), 1);
  EXPECT_EQ(manager.Next(100ms), std::nullopt);
}

}  // namespace
