// InitDB as the real binary runs it at start-up, against a private MariaDB.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using Env = std::map<std::string, std::string>;

// Starts the service with different database settings and compares what it logs with the exact
// expected text. The helpers cut the process log into bare messages, which the tests then check by
// position: first the target of the connection, then its outcome. One database serves the whole
// suite, while each case gets a service process of its own. Where the connection fails, the tests
// wait for the process to exit before they read its output, so the log is complete.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts: "a\nb" gives "a" and "b", and "a\n" gives just
    // "a". Empty lines in between are kept.
    if (end == std::string::npos) {
      end = text.size();
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The process log's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> processLog(const testenv::ServerProcess& server) {
  std::vector<std::string> out;
  for (auto& line : lines(server.Stderr())) {
    // The prefix is 10 characters of date, a blank, 8 of time and a blank, 20 in all. A shorter
    // line fails the test and is left out, so the indexes of later messages move up by one.
    EXPECT_GE(line.size(), 20u) << line;
    if (line.size() >= 20) {
      out.push_back(line.substr(20));
    }
  }
  return out;
}

// Compares whole messages, not parts of them.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class InitDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Owned by the suite and deleted in TearDownTestSuite, after its last test.
    db_ = new testenv::PrivateMariaDb;
    db_->Start();
  }
  static void TearDownTestSuite() { delete db_; }
  static testenv::PrivateMariaDb* db_;
};

testenv::PrivateMariaDb* InitDB::db_ = nullptr;

TEST_F(InitDB, ConnectsAndNamesTheServerButNeverThePassword) {
  struct Case {
    const char* name;
    Env env;
    std::string connecting;
    bool randomKey;
  };
  std::string port = std::to_string(db_->port());
  Env service = db_->ServiceEnv();
  // Names neither a password nor a database, so the expected "quenlo_v2" comes from the service's
  // default.
  Env root = {{"DB_PORT", port}, {"DB_USER", "root"}};
  const Case cases[] = {
      {"the service user with its password", service,
       "正在连接数据库: tessavi@127.0.0.1:" + port + "/quenlo_v2", false},
      {"root without a password or session secret", root,
       "正在连接数据库: root@127.0.0.1:" + port + "/quenlo_v2", true},
  };
  for (const auto& c : cases) {
    testenv::ServerProcess server;
    server.Start(c.env);
    ASSERT_TRUE(server.WaitForStderr("✓ 数据库连接成功", std::chrono::seconds(20))) << c.name;
    if (c.randomKey) {
      // The notice may come after the connection message. Reading the log without this wait could
      // miss it.
      ASSERT_TRUE(server.WaitForStderr("SESSION_SECRET")) << c.name;
    }
    EXPECT_TRUE(server.Running()) << c.name;
    auto log = processLog(server);
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log[0], c.connecting) << c.name;
    EXPECT_EQ(log[1], "✓ 数据库连接成功") << c.name;
    // Checks both directions: the notice must be there when the key is random and must be missing
    // when it is not.
    EXPECT_EQ(
        contains(log,
                 "未设置 "
                 "SESSION_SECRET，已生成随机会话密钥：重启后会话将失效，多个实例之间也不共享会话"),
        c.randomKey)
        << c.name;
    for (const auto& output : {server.Stderr(), server.Stdout()}) {
      EXPECT_EQ(output.find(testenv::PrivateMariaDb::kPassword), std::string::npos) << c.name;
      EXPECT_EQ(output.find(":@"), std::string::npos) << c.name;
      EXPECT_EQ(output.find("SELECT VERSION"), std::string::npos) << c.name;
    }
    server.Stop();
  }
}

TEST_F(InitDB, FailureEndsStartUpWithTheClientsError) {
  // A port where something accepts connections and never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname reads it back below.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept is never called. The kernel completes connections into the backlog by itself, so the
  // client connects and then waits for a greeting that does not come.
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string silentPort = std::to_string(ntohs(addr.sin_port));

  std::string port = std::to_string(db_->port());
  struct Case {
    const char* name;
    Env env;
    std::string error;
  };
  // Cases without DB_USER go in as the default user, root. The first message is not compared here,
  // only the second.
  const Case cases[] = {
      {"connection refused",
       {{"DB_PORT", std::to_string(testenv::FreePort())}},
       "Can't connect to server on '127.0.0.1' (115)"},
      {"wrong password",
       {{"DB_PORT", port}, {"DB_USER", "tessavi"}, {"DB_PASSWORD", "wrong"}},
       "Error 1045 (28000): Access denied for user 'tessavi'@'127.0.0.1' (using password: YES)"},
      {"unknown database",
       {{"DB_PORT", port}, {"DB_NAME", "nope"}},
       "Error 1049 (42000): Unknown database 'nope'"},
      {"a database the user may not use",
       {{"DB_PORT", port},
        {"DB_USER", "tessavi"},
        {"DB_PASSWORD", "tessavi-pw"},
        {"DB_NAME", "mysql"}},
       "Error 1044 (42000): Access denied for user 'tessavi'@'127.0.0.1' to database 'mysql'"},
      {"a port of letters",
       {{"DB_PORT", "abc"}},
       "Can't connect to server on '127.0.0.1': invalid port 'abc'"},
      {"a port with a leading blank",
       {{"DB_PORT", " " + port}},
       "Can't connect to server on '127.0.0.1': invalid port ' " + port + "'"},
      {"a server that never answers (after the connect time limit)",
       {{"DB_PORT", silentPort}},
       "Lost connection to server at 'handshake: reading initial communication packet', system "
       "error: 110"},
  };
  for (const auto& c : cases) {
    testenv::ServerProcess server;
    server.Start(c.env);
    // Forty seconds leave room for the last case, which ends only when the connect time limit has
    // run out.
    EXPECT_EQ(server.WaitForExit(std::chrono::seconds(40)), 1) << c.name;
    auto log = processLog(server);
    // Exactly two messages: the connection attempt and its failure. Nothing may be logged after
    // the failure.
    ASSERT_EQ(log.size(), 2u) << c.name << "\n" << server.Stderr();
    const std::string prefix = "数据库初始化失败:连接数据库失败: ";
    EXPECT_EQ(log[1].rfind(prefix, 0), 0u) << c.name << ": " << log[1];
    // substr throws when its start lies beyond the end. The min turns a message shorter than the
    // prefix into an empty error, so the comparison fails normally.
    std::string error = log[1].substr(std::min(prefix.size(), log[1].size()));
    EXPECT_EQ(error, c.error) << c.name;

    // The statement log carries the failure with InitDB's position.
    std::string out = server.Stdout();
    const std::string head = "\r\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << c.name << ": " << out;
    // Skips the 2 characters of "\r\n" and a 20-character time stamp.
    std::string entry = out.substr(2 + 20);
    const std::string at = "\x1b[35mmodel/database.cpp:";
    ASSERT_EQ(entry.rfind(at, 0), 0u) << c.name << ": " << entry;
    std::size_t lineEnd = entry.find('\n');
    // Needed because the digit check below would also accept an empty string.
    EXPECT_NE(lineEnd, at.size()) << "a line number follows";
    // Any number will do, so edits that move the call within its source file do not break the
    // test.
    EXPECT_EQ(entry.substr(at.size(), lineEnd - at.size()).find_first_not_of("0123456789"),
              std::string::npos);
    // Compares everything to the end of the output, so the failure must be the only entry, with
    // the same error text as in the process log.
    EXPECT_EQ(
        entry.substr(lineEnd),
        "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error " + error + "\n")
        << c.name;
  }
  // Closed only now because the last case needs the port to keep accepting.
  close(silent);
}

TEST_F(InitDB, WithoutSettingsConnectsToTheDefaults) {
  testenv::ServerProcess server;
  server.Start({});
  // Counts on no usable database at the default port 3366. The target is logged before the
  // attempt, so the defaults can be read although the start fails.
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(40)), 1);
  auto log = processLog(server);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "正在连接数据库: root@127.0.0.1:3366/quenlo_v2");
}

}  // namespace
