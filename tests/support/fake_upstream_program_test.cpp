// The stand-in upstream program that the browser tests and benchmarks start.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "test_env.h"

extern char** environ;

namespace {

// Runs the program with `args` and learns its port from the line it prints first.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), TESSAVI_FAKE_UPSTREAM_BINARY);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end open, fgets would never see end of file if the child
    // died before printing.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256] = {};
    if (fgets(line, sizeof line, out_)) {
      firstLine_ = line;
    }
    auto colon = firstLine_.rfind(':');
    if (colon != std::string::npos) {
      port_ = std::stoi(firstLine_.substr(colon + 1));
    }
  }
  ~Program() {
    if (pid_ > 0) {
      Stop();
    }
    if (out_) {
      fclose(out_);
    }
  }
  // Sends SIGTERM; returns the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling and waiting for a process that has already been reaped.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The next line of its log.
  std::string NextLine() {
    char line[1024] = {};
    return fgets(line, sizeof line, out_) ? std::string(line) : std::string();
  }
  int port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string firstLine_;
  int port_ = 0;
};

testenv::HttpResponse post(const Program& p, std::string target) {
  testenv::HttpRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.body = R"({"model":"m"})";
  return testenv::Send(r, p.port());
}

TEST(FakeUpstreamProgram, AnswersByPathSegment) {
  Program p({"--delay-ms", "10"});
  ASSERT_EQ(p.firstLine(), "listening on http://127.0.0.1:" + std::to_string(p.port()) + "\n");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  std::string completion = testenv::FakeUpstream::DefaultReply().body;
  std::string controlBytes;
  // Gives 40 bytes: 0 to 31, then 0 to 7 again, so the body holds two NUL bytes.
  for (int i = 0; i < 40; ++i) {
    controlBytes += static_cast<char>(i % 0x20);
  }
  std::vector<Case> cases = {
      {"/v1/chat/completions", 200, completion},
      {"/status/401/v1/chat/completions", 401, completion},
      {"/delay/20/status/503/v1/chat/completions", 503, completion},
      {"/error/v1/chat/completions", 200,
       R"({"error":{"message":"quota exceeded","type":"insufficient_quota","code":null}})"},
      {"/notjson/v1/chat/completions?x=/status/500/", 200, "upstream says hello"},
      {"/status/500/bytes/40/v1/chat/completions", 500, controlBytes},
  };
  // Each pass must read its log line, or the next pass would compare the previous request's line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = post(p, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.NextLine(), "POST " + c.target + "\n");
  }
  testenv::HttpRequest hang;
  hang.target = "/hang/";
  EXPECT_THROW(testenv::Send(hang, p.port(), "127.0.0.1", std::chrono::milliseconds(300)),
               std::runtime_error);
  // A death by SIGTERM would give 128 + 15 = 143, so 0 shows that the program exits by itself,
  // even after the hung request.
  EXPECT_EQ(p.Stop(), 0);
}

TEST(FakeUpstreamProgram, ServesTheCannedAnswerItIsGiven) {
  Program p({"--port", std::to_string(testenv::FreePort()), "--status", "429", "--body",
             R"({"error":"slow down"})"});
  ASSERT_GT(p.port(), 0);
  auto answer = post(p, "/v1/chat/completions");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.body, R"({"error":"slow down"})");
}

}  // namespace
