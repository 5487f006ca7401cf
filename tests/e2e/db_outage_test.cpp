// The real binary while its database goes away and comes back, stopped in an orderly way or
// killed: every request in the meantime gets one of its specified answers in time, the process
// stays up, no status change is half applied, and the service works again as soon as the
// database is back, without a restart of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::HttpResponse;

// No request may take longer than this, outage or not.
constexpr auto kClientLimit = 15s;
// How soon after the database is back everything must work again.
constexpr auto kRecoveryLimit = 2s;

HttpResponse send(std::string method, std::string target, std::optional<std::string> body,
                  const std::string& cookie) {
  testenv::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  if (!cookie.empty()) {
    request.headers.emplace_back("Cookie", cookie);
  }
  return testenv::Send(request, 8080, "127.0.0.1", kClientLimit);
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The access gate's answer while the database cannot tell whether the account may pass: 503, in
// the envelope for the API and as the page that tries again by itself for the dashboard, and the
// session left alone (the account is not refused for good).
bool gateUnavailable(const HttpResponse& r) {
  if (r.status != 503 || !r.Headers("Set-Cookie").empty()) {
    return false;
  }
  if (r.Header("Content-Type") == "application/json; charset=utf-8") {
    return r.body.starts_with(R"({"message":"数据库暂不可用: )") &&
           r.body.ends_with(R"(","success":false})");
  }
  return has(r.body, "数据库暂不可用，请稍后重试");
}

// A failure envelope whose message is `prefix` and a cause after it.
bool failureWithCause(const HttpResponse& r, std::string_view prefix) {
  std::string head = R"({"message":")" + std::string(prefix);
  return r.status == 200 && r.body.starts_with(head) && r.body.size() > head.size() + 2 &&
         r.body[head.size()] != '"' && r.body.ends_with(R"(","success":false})");
}

// What a crash, a sanitizer or an escaped exception leaves on standard error.
bool crashTraces(const std::string& stderrText) {
  for (std::string_view mark : {"[crash guard]", "AddressSanitizer",
                                "runtime error:", "uncaught failure", "terminate called"}) {
    if (has(stderrText, mark)) {
      return true;
    }
  }
  return false;
}

// A TCP relay on loopback between the service and its database that passes every byte through,
// and on request cuts both connections in the middle of the answer to one statement.
class CuttingRelay {
 public:
  explicit CuttingRelay(int databasePort) : databasePort_(databasePort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingRelay() {
    stopping_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : relays_) {
      t.join();
    }
    ::close(listen_);
  }

  int port() const { return port_; }
  // The answer to the next statement whose text holds `marker` ends after `bytes` bytes.
  void CutNextAnswer(std::string marker, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
    cutAfter_ = bytes;
  }
  int Cuts() const { return cuts_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(databasePort_));
    bool open = ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::optional<std::size_t> left;  // bytes of the answer still to pass before the cut
    char buffer[64 * 1024];
    while (open && !stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) {
        continue;
      }
      if (fds[0].revents) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        {
          std::lock_guard lock(mutex_);
          if (!marker_.empty() &&
              std::string_view(buffer, static_cast<std::size_t>(n)).find(marker_) !=
                  std::string_view::npos) {
            left = cutAfter_;
            marker_.clear();
          }
        }
        open = sendAll(server, buffer, static_cast<std::size_t>(n));
      }
      if (open && fds[1].revents) {
        ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        std::size_t pass = static_cast<std::size_t>(n);
        if (left) {
          pass = std::min(pass, *left);
        }
        open = sendAll(client, buffer, pass);
        if (left && (*left -= pass) == 0) {
          ++cuts_;
          break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int databasePort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::mutex mutex_;
  std::string marker_;
  std::size_t cutAfter_ = 0;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// Where the database stood while a request ran.
enum Phase : int { kUp, kGoingDown, kDown, kComingBack };

enum class Kind { kList, kStatus, kProbe, kSignIn, kDashboard, kLoginPage, kStaticFile };
constexpr std::array kKinds = {Kind::kList,      Kind::kStatus,    Kind::kProbe,     Kind::kSignIn,
                               Kind::kDashboard, Kind::kLoginPage, Kind::kStaticFile};

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::kList:
      return "list";
    case Kind::kStatus:
      return "status change";
    case Kind::kProbe:
      return "probe";
    case Kind::kSignIn:
      return "sign-in";
    case Kind::kDashboard:
      return "dashboard";
    case Kind::kLoginPage:
      return "login page";
    case Kind::kStaticFile:
      return "static file";
  }
  return "?";
}

struct Outcome {
  Kind kind;
  int outage;  // which outage was under way (or last) when the request started
  Phase startedIn, endedIn;
  std::optional<HttpResponse> response;  // absent when no answer came within the limit
  std::string failure;                   // why there was no answer
  std::int64_t channel = 0;              // the status change's channel
  std::chrono::steady_clock::time_point start, end;
};

class DatabaseOutage : public ::testing::Test {
 protected:
  static constexpr int kStatusChannels = 4000;  // one per status change, so each answer is checked
  static constexpr int kProbeChannels = 4;

  void SetUp() override {
    db_.Start();
    cookie_ = testenv::SignedInCookie(db_);
    // Channels 1..kStatusChannels start enabled; each status change disables one of its own.
    std::string rows;
    for (int i = 1; i <= kStatusChannels; ++i) {
      rows += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",'s','k',1,0,0,'')";
    }
    db_.Exec(
        "INSERT INTO channels (id, name, `key`, status, response_time, test_time, base_url) "
        "VALUES " +
        rows);
    for (int i = 0; i <= kProbeChannels; ++i) {
      db_.Exec(
          "INSERT INTO channels (name, `key`, status, response_time, test_time, base_url) "
          "VALUES ('p', 'sk-probe', 1, 0, 0, '" +
          upstream_.BaseUrl() + "')");
    }
    firstProbeChannel_ = kStatusChannels + 1;
    server_.Start(db_.ServiceEnv());
    ASSERT_TRUE(server_.WaitUntilListening()) << server_.Stderr();
  }

  std::int64_t nextStatusChannel() {
    int id = ++statusChannelsUsed_;
    return id <= kStatusChannels ? id : 0;
  }

  // One request of the kind, as a signed-in operator would send it.
  Outcome run(Kind kind, std::int64_t probeChannel) {
    Outcome o{kind, outage_.load(), static_cast<Phase>(phase_.load()), kDown, {}, {}, 0, {}, {}};
    o.start = std::chrono::steady_clock::now();
    try {
      switch (kind) {
        case Kind::kList:
          o.response = send("GET", "/api/channels", {}, cookie_);
          break;
        case Kind::kStatus:
          o.channel = nextStatusChannel();
          if (o.channel == 0) {
            return o;  // all used up: nothing sent
          }
          o.response = send("PUT", "/api/channel/" + std::to_string(o.channel) + "/status",
                            R"({"status":2})", cookie_);
          break;
        case Kind::kProbe:
          o.response =
              send("GET", "/api/channel/" + std::to_string(probeChannel) + "/test", {}, cookie_);
          break;
        case Kind::kSignIn:
          o.response =
              send("POST", "/api/login", R"({"username":"operator","password":"operator-pw"})", "");
          break;
        case Kind::kDashboard:
          o.response = send("GET", "/dashboard", {}, cookie_);
          break;
        case Kind::kLoginPage:
          o.response = send("GET", "/login", {}, "");
          break;
        case Kind::kStaticFile:
          o.response = send("GET", "/static/css/style.css", {}, "");
          break;
      }
    } catch (const std::exception& e) {
      o.failure = e.what();
    }
    o.end = std::chrono::steady_clock::now();
    o.endedIn = static_cast<Phase>(phase_.load());
    return o;
  }

  // Empty when the answer is one that the kind may give at any time; else what is wrong.
  static std::string problemWith(const Outcome& o) {
    if (!o.response) {
      return "no answer: " + o.failure;
    }
    const HttpResponse& r = *o.response;
    bool ok = false;
    switch (o.kind) {
      case Kind::kList:
        ok = gateUnavailable(r) || failureWithCause(r, "获取渠道列表失败: ") ||
             (r.status == 200 && r.body.starts_with(R"({"data":[{"id":)") &&
              r.body.ends_with(R"(],"success":true})"));
        break;
      case Kind::kStatus:
        ok = gateUnavailable(r) || r.body == R"({"message":"渠道已禁用","success":true})" ||
             r.body == R"({"message":"渠道不存在","success":false})" ||
             failureWithCause(r, "更新状态失败: ");
        break;
      case Kind::kProbe:
        ok = gateUnavailable(r) || r.body.starts_with(R"({"message":"","success":true,"time":)") ||
             (r.body.starts_with(R"({"message":"渠道不存在: )") &&
              r.body.ends_with(R"(","success":false,"time":0})") &&
              !has(r.body, R"(渠道不存在: ",)"));
        break;
      case Kind::kSignIn:
        ok = (has(r.body, R"("message":"登录成功","success":true)") &&
              !r.Headers("Set-Cookie").empty()) ||
             (r.body == R"({"message":"用户名或密码错误","success":false})" &&
              r.Headers("Set-Cookie").empty());
        break;
      case Kind::kDashboard:
        ok = gateUnavailable(r) || (r.status == 200 && has(r.body, "<html"));
        break;
      case Kind::kLoginPage:
      case Kind::kStaticFile:
        ok = r.status == 200 && !r.body.empty();
        break;
    }
    if (!ok) {
      return "answer " + std::to_string(r.status) + ": " + r.body.substr(0, 300);
    }
    if (r.status == 200 && o.kind != Kind::kStaticFile && o.kind != Kind::kLoginPage &&
        o.kind != Kind::kDashboard &&
        r.Header("Content-Type") != "application/json; charset=utf-8") {
      return "content type " + r.Header("Content-Type").value_or("(none)");
    }
    return "";
  }

  // The one answer a request gets when it runs wholly while the database is down: the gate
  // cannot confirm the user, and sign-in cannot find the account.
  static bool outageAnswer(const Outcome& o) {
    const HttpResponse& r = *o.response;
    switch (o.kind) {
      case Kind::kSignIn:
        return r.body == R"({"message":"用户名或密码错误","success":false})";
      case Kind::kLoginPage:
      case Kind::kStaticFile:
        return r.status == 200;
      default:
        return gateUnavailable(r);
    }
  }

  // Polls until list, status change and the recording of a probe all work; false when that
  // takes longer than kRecoveryLimit from `since`.
  bool recoversBy(std::chrono::steady_clock::time_point since, std::string& lastAnswer) {
    auto deadline = since + kRecoveryLimit;
    auto until = [&](const std::function<bool()>& works) {
      while (!works()) {
        if (std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
      return true;
    };
    bool list = until([&] {
      auto r = send("GET", "/api/channels", {}, cookie_);
      lastAnswer = "list: " + r.body.substr(0, 200);
      return r.status == 200 && r.body.ends_with(R"(],"success":true})");
    });
    if (!list) {
      return false;
    }
    bool status = until([&] {
      std::int64_t id = nextStatusChannel();
      auto r =
          send("PUT", "/api/channel/" + std::to_string(id) + "/status", R"({"status":2})", cookie_);
      lastAnswer = "status change: " + r.body;
      if (r.body != R"({"message":"渠道已禁用","success":true})") {
        return false;
      }
      recoveredStatusChannels_.push_back(id);
      return true;
    });
    if (!status) {
      return false;
    }
    std::string probe = "/api/channel/" + std::to_string(firstProbeChannel_) + "/test";
    return until([&] {
      auto r = send("GET", probe, {}, cookie_);
      lastAnswer = "probe: " + r.body;
      return r.body.starts_with(R"({"message":"","success":true,"time":)") &&
             db_.Scalar("SELECT test_time FROM channels WHERE id = " +
                        std::to_string(firstProbeChannel_)) != "0";
    });
  }

  testenv::PrivateMariaDb db_;
  testenv::FakeUpstream upstream_;
  testenv::ServerProcess server_;
  std::string cookie_;
  std::int64_t firstProbeChannel_ = 0;
  std::atomic<int> statusChannelsUsed_{0};
  std::atomic<int> phase_{kUp};
  std::atomic<int> outage_{0};
  std::vector<std::int64_t> recoveredStatusChannels_;
};

TEST_F(DatabaseOutage, EveryRequestGetsASpecifiedAnswerAndTheServiceRecovers) {
  struct Outage {
    const char* name;
    std::function<void(testenv::PrivateMariaDb&)> end;
  };
  const Outage outages[] = {
      {"stopped", [](testenv::PrivateMariaDb& db) { db.StopGracefully(); }},
      {"killed", [](testenv::PrivateMariaDb& db) { db.Kill(); }},
  };

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Outcome> outcomes;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (std::size_t i = t; !stop; ++i) {
        Outcome o = run(kKinds[i % kKinds.size()],
                        firstProbeChannel_ + 1 + static_cast<std::int64_t>(i % kProbeChannels));
        if (o.kind == Kind::kStatus && o.channel == 0) {
          continue;
        }
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(o));
      }
    });
  }

  std::chrono::steady_clock::duration downFor[std::size(outages)];
  std::this_thread::sleep_for(1s);
  for (int n = 0; n < static_cast<int>(std::size(outages)); ++n) {
    SCOPED_TRACE(outages[n].name);
    outage_ = n;
    phase_ = kGoingDown;
    outages[n].end(db_);
    phase_ = kDown;
    // Down for at least two seconds, and until every kind of request has run wholly in it.
    auto downSince = std::chrono::steady_clock::now();
    auto everyKindRan = [&] {
      std::lock_guard lock(mutex);
      return std::ranges::all_of(kKinds, [&](Kind k) {
        return std::ranges::any_of(outcomes, [&](const Outcome& o) {
          return o.kind == k && o.outage == n && o.startedIn == kDown && o.endedIn == kDown;
        });
      });
    };
    while (std::chrono::steady_clock::now() < downSince + 2s ||
           (!everyKindRan() && std::chrono::steady_clock::now() < downSince + 60s)) {
      std::this_thread::sleep_for(100ms);
    }
    downFor[n] = std::chrono::steady_clock::now() - downSince;
    phase_ = kComingBack;
    db_.Restart();
    auto back = std::chrono::steady_clock::now();
    phase_ = kUp;
    std::string lastAnswer;
    EXPECT_TRUE(recoversBy(back, lastAnswer))
        << "not working again within 2 s of the database's return; last answer: " << lastAnswer;
    db_.Exec("UPDATE channels SET test_time = 0 WHERE id = " + std::to_string(firstProbeChannel_));
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  for (auto& c : clients) {
    c.join();
  }

  EXPECT_TRUE(server_.Running()) << server_.Stderr();
  EXPECT_FALSE(crashTraces(server_.Stderr())) << server_.Stderr();

  std::map<std::pair<int, Kind>, int> inOutage;  // requests that ran wholly while it was down
  std::map<std::string, int> answers;            // how often each kind of answer came
  std::map<std::string, std::chrono::milliseconds> slowest;
  for (const Outcome& o : outcomes) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(o.end - o.start);
    slowest[nameOf(o.kind)] = std::max(slowest[nameOf(o.kind)], took);
    if (o.response) {
      const auto& r = *o.response;
      std::string shape = std::to_string(r.status);
      if (auto at = r.body.find(R"("message":")"); at != std::string::npos) {
        std::string message = r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
        shape = '"' + message.substr(0, message.find(": ")) + '"';
      }
      ++answers[std::string(nameOf(o.kind)) + ": " + shape];
    }
    SCOPED_TRACE(std::string(nameOf(o.kind)) + " in outage " + std::to_string(o.outage) +
                 ", phases " + std::to_string(o.startedIn) + " to " + std::to_string(o.endedIn));
    std::string problem = problemWith(o);
    EXPECT_EQ(problem, "");
    if (!problem.empty() || o.startedIn != kDown || o.endedIn != kDown) {
      continue;
    }
    ++inOutage[{o.outage, o.kind}];
    EXPECT_TRUE(outageAnswer(o)) << o.response->status << " " << o.response->body;
  }
  for (int n = 0; n < static_cast<int>(std::size(outages)); ++n) {
    for (Kind k : kKinds) {
      EXPECT_GT((inOutage[{n, k}]), 0)
          << "no " << nameOf(k) << " ran wholly while the database was " << outages[n].name << " ("
          << std::chrono::duration_cast<std::chrono::milliseconds>(downFor[n]).count() << " ms)";
    }
  }

  // Every status change answered as done is in the table; every other one left its row alone,
  // except where the answer had to say that the connection broke during the update, when the
  // server may or may not have committed it.
  std::map<std::int64_t, std::string> stored;
  for (auto& row : db_.Query("SELECT id, status FROM channels WHERE id <= " +
                             std::to_string(kStatusChannels))) {
    stored[std::stoll(*row[0])] = *row[1];
  }
  std::map<std::int64_t, bool> disabled;  // channel -> answered as disabled
  for (const Outcome& o : outcomes) {
    if (o.kind != Kind::kStatus || !o.response) {
      continue;
    }
    bool done = o.response->body == R"({"message":"渠道已禁用","success":true})";
    bool unknown = failureWithCause(*o.response, "更新状态失败: ");
    if (unknown) {
      continue;
    }
    disabled[o.channel] = done;
  }
  for (std::int64_t id : recoveredStatusChannels_) {
    disabled[id] = true;
  }
  int changed = 0;
  for (auto& [id, status] : stored) {
    SCOPED_TRACE("channel " + std::to_string(id));
    auto answered = disabled.find(id);
    if (answered == disabled.end()) {
      continue;
    }
    EXPECT_EQ(status, answered->second ? "2" : "1");
    changed += answered->second;
  }
  EXPECT_GT(changed, 0);
  std::cout << "requests: " << outcomes.size() << ", status changes applied: " << changed << "\n";
  for (const auto& [shape, count] : answers) {
    std::cout << "  " << count << " x " << shape << "\n";
  }
  for (const auto& [kind, took] : slowest) {
    std::cout << "  slowest " << kind << ": " << took.count() << " ms\n";
  }
}

int waitingStatements(testenv::PrivateMariaDb& db) {
  return std::stoi(db.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
                             "'tessavi' AND STATE LIKE 'Waiting for table metadata lock%'")
                       .value_or("0"));
}

TEST_F(DatabaseOutage, HandlersAnswerTheirOwnFailureWhenTheDatabaseGoesMidRequest) {
  const std::int64_t id = nextStatusChannel();
  const std::string probe = "/api/channel/" + std::to_string(firstProbeChannel_) + "/test";
  const std::string status = "/api/channel/" + std::to_string(id) + "/status";
  struct Case {
    const char* name;
    const char* lock;  // WRITE holds every read of channels; READ holds only the update
    bool kill;
  } cases[] = {
      {"reads held, database stopped", "WRITE", false},
      {"reads held, database killed", "WRITE", true},
      {"update held, database stopped", "READ", false},
      {"update held, database killed", "READ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool readsHeld = std::string_view(c.lock) == "WRITE";
    db_.Exec("UPDATE channels SET test_time = 0 WHERE id = " + std::to_string(firstProbeChannel_));
    // A root session that holds a table lock makes the service's statements wait at a known
    // point; the database then goes away under them.
    std::optional<testenv::RootSession> locked(std::in_place, db_);
    locked->Exec(std::string("LOCK TABLES channels ") + c.lock);
    auto list =
        std::async(std::launch::async, [&] { return send("GET", "/api/channels", {}, cookie_); });
    auto change = std::async(std::launch::async,
                             [&] { return send("PUT", status, R"({"status":2})", cookie_); });
    auto test = std::async(std::launch::async, [&] { return send("GET", probe, {}, cookie_); });
    // Past the gate, the statements wait for the lock: the three reads, or the status change and
    // the recording of the probe.
    const int held = readsHeld ? 3 : 2;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitingStatements(db_) < held && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(waitingStatements(db_), held);

    if (c.kill) {
      db_.Kill();
    } else {
      db_.StopGracefully();
    }
    HttpResponse listed = list.get(), changed = change.get(), probed = test.get();
    locked.reset();
    db_.Restart();

    std::optional<std::string> stored =
        db_.Scalar("SELECT status FROM channels WHERE id = " + std::to_string(id));
    if (!c.kill) {
      // Shutdown also ends the lock holder's session, in an order of the server's choosing, so a
      // held statement may yet run before its own session ends: any specified answer will do,
      // and the row must agree with it.
      auto outcome = [](Kind kind, const HttpResponse& r) {
        Outcome o{};
        o.kind = kind;
        o.response = r;
        return o;
      };
      EXPECT_EQ(problemWith(outcome(Kind::kList, listed)), "");
      EXPECT_EQ(problemWith(outcome(Kind::kStatus, changed)), "");
      EXPECT_EQ(problemWith(outcome(Kind::kProbe, probed)), "");
      if (changed.body == R"({"message":"渠道已禁用","success":true})") {
        EXPECT_EQ(stored, "2");
      } else if (!has(changed.body, "更新状态失败: invalid connection")) {
        EXPECT_EQ(stored, "1");
      }
      db_.Exec("UPDATE channels SET status = 1 WHERE id = " + std::to_string(id));
      continue;
    }
    // Killed, the server ran none of the held statements.
    if (readsHeld) {
      EXPECT_TRUE(failureWithCause(listed, "获取渠道列表失败: ")) << listed.body;
      EXPECT_EQ(changed.body, R"({"message":"渠道不存在","success":false})");
      EXPECT_TRUE(probed.body.starts_with(R"({"message":"渠道不存在: )") &&
                  probed.body.ends_with(R"(","success":false,"time":0})") &&
                  !has(probed.body, R"(渠道不存在: ",)"))
          << probed.body;
    } else {
      EXPECT_TRUE(listed.body.ends_with(R"(],"success":true})")) << listed.body.substr(0, 200);
      EXPECT_TRUE(failureWithCause(changed, "更新状态失败: ")) << changed.body;
      // The probe itself succeeded; that its recording failed is not reported.
      EXPECT_TRUE(probed.body.starts_with(R"({"message":"","success":true,"time":)"))
          << probed.body;
    }
    EXPECT_EQ(db_.Scalar("SELECT test_time FROM channels WHERE id = " +
                         std::to_string(firstProbeChannel_)),
              "0");
    EXPECT_EQ(stored, "1");
  }
  EXPECT_TRUE(server_.Running()) << server_.Stderr();
  EXPECT_FALSE(crashTraces(server_.Stderr())) << server_.Stderr();
  // And afterwards the same change goes through.
  EXPECT_EQ(send("PUT", status, R"({"status":2})", cookie_).body,
            R"({"message":"渠道已禁用","success":true})");
}

// The connection breaks while the rows of the channel list come in: the list is a failure, not an
// empty list answered as success.
TEST_F(DatabaseOutage, AListCutOffMidAnswerIsAFailureNotAnEmptyList) {
  CuttingRelay relay(db_.port());
  server_.Stop();
  auto env = db_.ServiceEnv();
  env["DB_PORT"] = std::to_string(relay.port());
  server_.Start(env);
  ASSERT_TRUE(server_.WaitUntilListening()) << server_.Stderr();

  // Past the column definitions, well before the last of some megabyte of rows.
  relay.CutNextAnswer("FROM `channels` ORDER BY id DESC", 64 * 1024);
  auto cut = send("GET", "/api/channels", {}, cookie_);
  EXPECT_EQ(relay.Cuts(), 1);
  EXPECT_TRUE(failureWithCause(cut, "获取渠道列表失败: ")) << cut.body.substr(0, 300);

  auto whole = send("GET", "/api/channels", {}, cookie_);
  std::size_t channels = 0;
  for (std::size_t at = whole.body.find(R"({"id":)"); at != std::string::npos;
       at = whole.body.find(R"({"id":)", at + 1)) {
    ++channels;
  }
  EXPECT_EQ(channels, static_cast<std::size_t>(kStatusChannels + kProbeChannels + 1));
  EXPECT_TRUE(whole.body.ends_with(R"(],"success":true})"));
  EXPECT_FALSE(crashTraces(server_.Stderr())) << server_.Stderr();
}

}  // namespace
