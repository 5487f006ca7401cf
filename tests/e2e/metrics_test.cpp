// GET /metrics of the real binary against a private MariaDB: who may read it, what it counts,
// that the text passes promtool's check, and that a real Prometheus scrapes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "service_suite.h"
#include "test_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "scrape-token-4b1f";

// The value of the sample line that starts with `series` (name and labels as written), if any.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t end = text.find('\n', at);
      return std::stod(text.substr(at + series.size() + 1, end - at - series.size() - 1));
    }
    ++at;
  }
  return std::nullopt;
}

// A program started with arguments, its output in a file, killed when the object goes.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::string& output) {
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a shell command, giving its exit status and output.
int run(const std::string& command, std::string& output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, n);
  }
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Metrics : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<testenv::PrivateMariaDb>();
    db_->Start();
    db_->Exec(
        "INSERT INTO channels (id, type, `key`, name, status, response_time) VALUES"
        " (1, 1, 'sk-1', 'plain', 1, 1250),"
        " (2, 1, 'sk-2', 'quote\" back\\\\slash', 2, 0),"
        " (3, 1, 'sk-3', 'two\\nlines', 3, 80),"
        " (4, 1, 'sk-4', CONCAT('esc', CHAR(27), '[2J nul', CHAR(0), 'del', CHAR(127), 'c1',"
        "  CHAR(0xC2, 0x85 USING utf8mb4)), 2, 0)");
    cookie_ = testenv::SignedInCookie(*db_);
    auto env = db_->ServiceEnv();
    env["METRICS_TOKEN"] = kToken;
    server_ = std::make_unique<testenv::ServerProcess>();
    server_->Start(env);
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
  }
  static std::string scrape() {
    auto r = testenv::Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }
  static void listChannels(int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(testenv::Get("/api/channels", {{"Cookie", cookie_}}).status, 200);
    }
  }
};

TEST_F(Metrics, AnswersOnlyTheBearerOfTheToken) {
  struct Case {
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {std::nullopt, 401},
      {"Bearer wrong-token", 401},
      {std::string("Bearer ") + kToken + "x", 401},
      {std::string("Basic ") + kToken, 401},
      {"Bearer", 401},
      {std::string("Bearer ") + kToken, 200},
      {std::string("bearer ") + kToken, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) {
      headers.emplace_back("Authorization", *c.authorization);
    }
    auto r = testenv::Get("/metrics", headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body.find("tessavi_"), std::string::npos);
    }
  }
}

TEST_F(Metrics, CountsRequestsAndShowsEveryChannel) {
  const std::string series =
      R"(tessavi_http_requests_total{route="/api/channels",method="GET",status="200"})";
  const std::string unmatched =
      R"(tessavi_http_requests_total{route="unmatched",method="GET",status="404"})";
  // A request is counted once its answer is written, which the client may see first.
  std::string text;
  auto scrapedWhen = [&text](auto holds) {
    return testenv::Eventually([&] {
      text = scrape();
      return holds();
    });
  };
  listChannels(1);
  ASSERT_TRUE(scrapedWhen([&] { return sample(text, series).value_or(0) >= 1; })) << text;
  const double before = *sample(text, series);
  listChannels(3);
  ASSERT_EQ(testenv::Get("/no/such/page").status, 404);
  ASSERT_TRUE(scrapedWhen([&] {
    return sample(text, series).value_or(0) >= before + 3 && sample(text, unmatched).has_value();
  })) << text;
  EXPECT_EQ(sample(text, series), before + 3);
  EXPECT_EQ(sample(text, unmatched), 1);
  EXPECT_EQ(
      sample(
          text,
          R"(tessavi_http_request_duration_seconds_count{route="/api/channels",method="GET",status="200"})"),
      before + 3);

  // Each channel's name only in its info series, escaped as the format requires; the other
  // series of a channel carry its id alone.
  EXPECT_EQ(sample(text, R"(tessavi_channel_info{id="1",name="plain"})"), 1);
  EXPECT_EQ(sample(text, R"(tessavi_channel_info{id="2",name="quote\" back\\slash"})"), 1);
  EXPECT_EQ(sample(text, R"(tessavi_channel_info{id="3",name="two\nlines"})"), 1);
  // Control characters (here ESC, NUL, DEL and U+0085) never reach a terminal or a parser.
  EXPECT_EQ(sample(text,
                   "tessavi_channel_info{id=\"4\",name=\"esc\uFFFD[2J nul\uFFFDdel\uFFFDc1"
                   "\uFFFD\"}"),
            1);
  for (auto [id, status] : {std::pair{"1", 1}, {"2", 2}, {"3", 3}, {"4", 2}}) {
    EXPECT_EQ(sample(text, fmt::format(R"(tessavi_channel_status{{id="{}"}})", id)), status);
  }
  EXPECT_EQ(sample(text, R"(tessavi_channel_response_time_seconds{id="1"})"), 1.25);
  EXPECT_EQ(sample(text, R"(tessavi_channel_test_time_seconds{id="1"})"), 0);
  EXPECT_EQ(text.find("name=", text.find("\ntessavi_channel_status")), std::string::npos)
      << "no name after the info series";
  // The keys are never read for it, let alone shown.
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  for (auto [status, count] : {std::pair{"1", 1}, {"2", 2}, {"3", 1}}) {
    EXPECT_EQ(sample(text, fmt::format(R"(tessavi_channels{{status="{}"}})", status)), count);
  }
  EXPECT_EQ(sample(text, "tessavi_database_up"), 1);
  EXPECT_EQ(sample(text, "tessavi_sweep_lock_held"), 0);
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(sample(text, "process_open_fds").value_or(0), 2);
}

// However often it is scraped, /metrics reads the channels once per interval, with a statement
// that is not written to the statement log; a channel added later shows after the interval.
TEST_F(Metrics, ReadsTheChannelsAtMostOncePerIntervalAndQuietly) {
  auto selects = [] {
    return std::stoll(*db_->Query("SHOW GLOBAL STATUS LIKE 'Com_select'").at(0).at(1));
  };
  scrape();
  const long long before = selects();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    std::string text = scrape();
    EXPECT_TRUE(sample(text, "tessavi_channels_scrape_age_seconds").has_value());
  }
  // One reading per interval begun (the last one's may have expired at the first scrape).
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(selects() - before, 1 + took / 5s) << "twenty scrapes";

  db_->Exec(
      "INSERT INTO channels (id, type, `key`, name, status) VALUES (5, 1, 'sk-5', 'late', 1)");
  std::string text;
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        text = scrape();
        return sample(text, R"(tessavi_channel_info{id="5",name="late"})").has_value();
      },
      15s));
  EXPECT_LT(sample(text, "tessavi_channels_scrape_age_seconds").value_or(99), 5);
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  EXPECT_EQ(server_->Stdout().find("`response_time`, `test_time` FROM"), std::string::npos)
      << "the scrape's reading is not in the statement log";
  db_->Exec("DELETE FROM channels WHERE id = 5");
}

// Every label value comes from a fixed set or a route pattern: made-up methods from a client that
// never signed in all land in one series instead of one each.
TEST_F(Metrics, MadeUpMethodsShareOneSeries) {
  constexpr int kMethods = 300;
  auto countOther = [](const std::string& text) {
    const std::string series =
        R"(tessavi_http_requests_total{route="unmatched",method="other",status=")";
    double total = 0;
    for (std::size_t at = 0; (at = text.find(series, at)) != std::string::npos; ++at) {
      std::size_t value = text.find("} ", at) + 2;
      total += std::stod(text.substr(value, text.find('\n', value) - value));
    }
    return total;
  };
  const double before = countOther(scrape());
  for (int i = 0; i < kMethods; ++i) {
    std::string method = fmt::format("M{:04}{}", i, std::string(1000, 'X'));
    testenv::Send({method, "/no/such/page", {}, std::nullopt});
  }
  std::string text;
  ASSERT_TRUE(testenv::Eventually([&] {
    text = scrape();
    return countOther(text) >= before + kMethods;
  })) << text.substr(0, 4000);
  EXPECT_EQ(countOther(text), before + kMethods);
  EXPECT_EQ(text.find("XXXXXXXX"), std::string::npos);
}

TEST_F(Metrics, PassesPromtoolsCheck) {
  listChannels(1);
  std::string dir = testenv::MakeTempDir("metrics");
  std::ofstream(dir + "/metrics.txt") << scrape();
  std::string output;
  EXPECT_EQ(run("promtool check metrics < " + dir + "/metrics.txt", output), 0) << output;
}

TEST_F(Metrics, ARealPrometheusScrapesIt) {
  std::string dir = testenv::MakeTempDir("prometheus");
  int port = testenv::FreePort();
  std::ofstream(dir + "/prometheus.yml") << fmt::format(R"(global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tessavi
    authorization:
      type: Bearer
      credentials: {}
    static_configs:
      - targets: ['127.0.0.1:8080']
)",
                                                        kToken);
  Program prometheus({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                      "--storage.tsdb.path=" + dir + "/data",
                      fmt::format("--web.listen-address=127.0.0.1:{}", port)},
                     dir + "/prometheus.log");
  ASSERT_TRUE(prometheus.Started());

  // What Prometheus holds of the list's count, once it holds any.
  auto query = [port]() -> std::optional<double> {
    try {
      auto r = testenv::Send(
          {"GET",
           "/api/v1/"
           "query?query=sum(tessavi_http_requests_total%7Broute%3D%22%2Fapi%2Fchannels%22%7D)",
           {},
           std::nullopt},
          port);
      // {"status":"success","data":{...,"result":[{"metric":{},"value":[<time>,"<value>"]}]}}
      const std::string marker = "\"value\":[";
      std::size_t at = r.body.find(marker);
      if (r.status == 200 && at != std::string::npos) {
        std::size_t open = r.body.find('"', r.body.find(',', at));
        std::size_t close = r.body.find('"', open + 1);
        if (open != std::string::npos && close != std::string::npos) {
          return std::stod(r.body.substr(open + 1, close - open - 1));
        }
      }
    } catch (const std::exception&) {
      // not listening yet
    }
    return std::nullopt;
  };
  auto waitFor = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(250ms)) {
      if (auto v = query(); v && done(*v)) {
        return *v;
      }
    }
    return -1.0;
  };

  listChannels(1);
  double first = waitFor([](double v) { return v >= 1; });
  ASSERT_GE(first, 1) << testenv::ReadFile(dir + "/prometheus.log");
  listChannels(5);
  double later = waitFor([first](double v) { return v >= first + 5; });
  EXPECT_GE(later, first + 5) << testenv::ReadFile(dir + "/prometheus.log");
}

// A flood of sign-ins whose clients close their connections at once: the verifications still
// waiting when their client has gone are not computed. Counted through the service's own figures.
TEST(SignInFlood, ClientsThatLeftGetNoVerification) {
  testenv::PrivateMariaDb db;
  db.Start();
  // Cost 12: each verification takes long enough that the flood queues behind the first few.
  db.Exec("INSERT INTO users (username, password, role, status) VALUES ('slow', '" +
          testenv::BcryptHash("slow-pw", 12) + "', 100, 1)");
  auto env = db.ServiceEnv();
  env["METRICS_TOKEN"] = kToken;
  env["LOGIN_FAILURES_PER_NAME"] = "0";
  env["LOGIN_FAILURES_PER_ADDRESS"] = "0";
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  constexpr int kClients = 30;  // fewer than the verifications allowed to wait
  const std::string body = R"({"username":"slow","password":"wrong"})";
  const std::string request = fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  for (int i = 0; i < kClients; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    close(fd);
  }

  auto counted = [](const std::string& text, const char* result) {
    return sample(text, fmt::format(R"(tessavi_bcrypt_verifications_total{{result="{}"}})", result))
        .value_or(0);
  };
  double computed = 0, skipped = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    auto r = testenv::Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    ASSERT_EQ(r.status, 200);
    computed = counted(r.body, "computed");
    skipped = counted(r.body, "skipped");
    if (computed + skipped >= kClients &&
        sample(r.body, "tessavi_bcrypt_waiting").value_or(1) == 0) {
      break;
    }
  }
  EXPECT_EQ(computed + skipped, kClients);
  // Only those a verification thread took up before their client's close was seen are computed.
  EXPECT_LE(computed, kClients / 4);
  EXPECT_GE(skipped, kClients * 3 / 4);
}

// Without a token there is no such route: the usual not-found answer.
TEST(MetricsOff, TheRouteDoesNotExistWithoutAToken) {
  testenv::PrivateMariaDb db;
  db.Start();
  auto env = db.ServiceEnv();
  int port = testenv::FreePort();
  env["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", port);
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitForStderr("服务启动在", 20s)) << server.Stderr();
  std::optional<testenv::HttpResponse> r;
  for (int attempt = 0; attempt < 100 && !r; ++attempt) {
    try {
      r = testenv::Send({"GET", "/metrics", {{"Authorization", "Bearer anything"}}, std::nullopt},
                        port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
}

}  // namespace
