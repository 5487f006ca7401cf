// tessavi --check, --version and --help against the real binary: the preflight against a private
// MariaDB whose tables, rights and accounts each case shapes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using namespace std::chrono_literals;

// Runs the binary as a child process with chosen arguments and environment, then compares its exit
// status and its two output streams with what is expected. The preflight tests share one MariaDB
// whose databases and accounts are all made once in the set-up; a case picks among them through
// environment overrides and changes nothing in the database. An exit status of 0 allows warnings,
// 1 means that a check failed, and 2 that the command line was refused. One test also starts the
// service with the same settings, to compare its log with the report.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// For runs that end by themselves. The exit is awaited, for up to 30 seconds, before the streams
// are read, so that their text is complete.
Outcome tessavi(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& args) {
  testenv::ServerProcess process;
  process.Start(env, args);
  Outcome run;
  run.status = process.WaitForExit(30s);
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

// Built on the plain gtest fixture, as most of these runs never serve; the one test that needs a
// listening server starts its own.
class Preflight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<testenv::PrivateMariaDb>();
    db_->Start("relay");
    // With the usual minimum role of 10, two of these accounts may sign in, root-op and admin. The
    // customer's role is too low, banned has status 2 and gone is marked deleted. With a minimum
    // of 100 only root-op is left.
    db_->Exec(
        "INSERT INTO users (username, password, role, status, deleted_at) VALUES"
        " ('root-op', 'x', 100, 1, NULL), ('admin', 'x', 10, 1, NULL),"
        " ('customer', 'x', 1, 1, NULL), ('banned', 'x', 100, 2, NULL),"
        " ('gone', 'x', 100, 1, NOW());"
        // Only SELECT: the status change would fail.
        "CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'pw';"
        "GRANT SELECT ON relay.channels TO 'reader'@'127.0.0.1';"
        "GRANT SELECT ON relay.users TO 'reader'@'127.0.0.1';"
        // Exactly what is needed, UPDATE on the three columns alone.
        "CREATE USER 'narrow'@'127.0.0.1' IDENTIFIED BY 'pw';"
        "GRANT SELECT ON relay.channels TO 'narrow'@'127.0.0.1';"
        "GRANT SELECT ON relay.users TO 'narrow'@'127.0.0.1';"
        "GRANT UPDATE (status, response_time, test_time) ON relay.channels TO "
        "'narrow'@'127.0.0.1';"
        // UPDATE on a column the service never writes is not enough for it, and more than it
        // needs.
        "CREATE USER 'columns'@'127.0.0.1' IDENTIFIED BY 'pw';"
        "GRANT SELECT ON relay.channels TO 'columns'@'127.0.0.1';"
        "GRANT SELECT ON relay.users TO 'columns'@'127.0.0.1';"
        "GRANT UPDATE (status, name) ON relay.channels TO 'columns'@'127.0.0.1';"
        // Everything on the database.
        "CREATE USER 'owner'@'127.0.0.1' IDENTIFIED BY 'pw';"
        "GRANT ALL ON relay.* TO 'owner'@'127.0.0.1';"
        // A database whose users table lacks deleted_at and whose channels.status is text.
        "CREATE DATABASE odd;"
        "CREATE TABLE odd.channels LIKE relay.channels;"
        "ALTER TABLE odd.channels MODIFY status varchar(8);"
        "CREATE TABLE odd.users LIKE relay.users;"
        "ALTER TABLE odd.users DROP COLUMN deleted_at;"
        "INSERT INTO odd.users (username, password, role, status) VALUES ('op', 'x', 100, 1);"
        // A database without the users table.
        "CREATE DATABASE half;"
        "CREATE TABLE half.channels LIKE relay.channels;"
        "CREATE USER 'other'@'127.0.0.1' IDENTIFIED BY 'pw';"
        "GRANT SELECT, UPDATE ON odd.* TO 'other'@'127.0.0.1';"
        "GRANT SELECT, UPDATE ON half.* TO 'other'@'127.0.0.1';");
  }
  // Releases the database when the suite ends, not at the static destruction after main.
  static void TearDownTestSuite() { db_.reset(); }

  // Starts from the settings of the tests' usual database user; the entries of `extra` win. A
  // setting can be replaced but not removed, so a case that wants none passes an empty value, as
  // with SESSION_SECRET.
  static std::map<std::string, std::string> env(std::map<std::string, std::string> extra) {
    auto e = db_->ServiceEnv();
    e["DB_NAME"] = "relay";
    for (auto& [k, v] : extra) {
      e[k] = v;
    }
    return e;
  }

  static inline std::unique_ptr<testenv::PrivateMariaDb> db_;
};

// One run of --check: the overrides for env(), the exit status, and what the report must and must
// not hold. Lines are compared whole, while absent texts are searched for anywhere, so a short
// fragment rules out every line that contains it.
struct Case {
  std::string name;
  std::map<std::string, std::string> env;
  int status;
  std::vector<std::string> lines;   // each a whole line of the report
  std::vector<std::string> absent;  // texts no line holds
};

TEST_F(Preflight, ReportsEachCheckAndExitsZeroOnlyWhenTheServiceWouldWork) {
  // Named because one case requires this line and others forbid it: it must not appear beside a
  // warning about surplus rights.
  const std::string narrowRights = "[通过] 此用户没有多余的权限";
  // Only failures change the exit status; surplus rights, no account able to sign in and an unset
  // secret are warnings and leave it at 0. Failures are counted by check: two malformed settings
  // in one case still give "1 项失败". For the user "columns" the warning names only UPDATE (name),
  // since UPDATE on status is needed, yet the UPDATE check does not pass because two columns lack
  // the right.
  const Case cases[] = {
      // The tests' usual user may read the whole database: more than the service needs.
      {"SELECT on the database",
       {},
       0,
       {"[通过] 设置的格式都正确", "[通过] 可以 SELECT channels", "[通过] 可以 SELECT users",
        "[通过] 可以 UPDATE channels（status、response_time、test_time）",
        "[警告] 此用户的权限多于服务所需（只需 SELECT channels、users 和 UPDATE channels）："
        "SELECT ON relay.*",
        "[信息] users 有 deleted_at 列：deleted_at 不为 NULL 的账号视为已删除，不能登录",
        "[通过] 2 个账号可以登录（status 为 1 且 role ≥ 10）", "检查通过：服务可以用这些设置启动"},
       {"[失败]", narrowRights}},
      {"UPDATE on the three columns only",
       {{"DB_USER", "narrow"}, {"DB_PASSWORD", "pw"}, {"LOGIN_MIN_ROLE", "100"}},
       0,
       {"[通过] 可以 UPDATE channels（status、response_time、test_time）", narrowRights,
        "[通过] 1 个账号可以登录（status 为 1 且 role ≥ 100）"},
       {"[失败]"}},
      {"SELECT only",
       {{"DB_USER", "reader"}, {"DB_PASSWORD", "pw"}},
       1,
       {"[通过] 可以 SELECT channels", "检查未通过：1 项失败"},
       {"[通过] 可以 UPDATE"}},
      {"UPDATE on another column than the service writes",
       {{"DB_USER", "columns"}, {"DB_PASSWORD", "pw"}},
       1,
       {"[警告] 此用户的权限多于服务所需（只需 SELECT channels、users 和 UPDATE channels）："
        "UPDATE (name) ON relay.channels"},
       {"[通过] 可以 UPDATE"}},
      {"every right on the database",
       {{"DB_USER", "owner"}, {"DB_PASSWORD", "pw"}},
       0,
       {"[通过] 可以 UPDATE channels（status、response_time、test_time）"},
       {"[失败]", narrowRights}},
      {"no account may sign in",
       {{"LOGIN_MIN_ROLE", "1000"}},
       0,
       {"[警告] 没有账号可以登录（status 为 1 且 role ≥ 1000）"},
       {"[失败]"}},
      {"a text status and no deleted_at",
       {{"DB_NAME", "odd"}, {"DB_USER", "other"}, {"DB_PASSWORD", "pw"}},
       1,
       {"[失败] 表 channels：列 status 的类型 varchar(8) 不是整数",
        "[信息] users 没有 deleted_at 列：所有账号都视为未删除",
        "[通过] 1 个账号可以登录（status 为 1 且 role ≥ 10）"},
       {"[通过] 表 channels"}},
      {"no users table",
       {{"DB_NAME", "half"}, {"DB_USER", "other"}, {"DB_PASSWORD", "pw"}},
       1,
       {"[失败] 表 users 不存在（或此用户看不到它）"},
       {"个账号可以登录"}},
      {"a wrong password",
       {{"DB_PASSWORD", "wrong"}},
       1,
       {"检查未通过：1 项失败"},
       {"可以 SELECT"}},
      {"a setting without its form",
       {{"LOGIN_MIN_ROLE", "ten"}, {"SHUTDOWN_TIMEOUT", "soon"}},
       1,
       {"检查未通过：1 项失败"},
       {"[通过] 设置的格式都正确"}},
      {"a shutdown timeout without its form",
       {{"SHUTDOWN_TIMEOUT", "soon"}},
       1,
       {},
       {"[通过] 设置的格式都正确"}},
      {"no session secret",
       {{"SESSION_SECRET", ""}},
       0,
       {"[警告] SESSION_SECRET 未设置：每次启动都会换一个密钥，重启后所有人都要重新登录，"
        "多个实例也不接受彼此的会话"},
       {"[失败]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = tessavi(env(c.env), {"--check"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& line : c.lines) {
      // The line break put in front lets the report's first line match like any other; with one on
      // both sides, a line that merely contains the text does not count.
      EXPECT_NE(("\n" + run.out).find("\n" + line + "\n"), std::string::npos)
          << "missing: " << line << "\n"
          << run.out;
    }
    for (const auto& text : c.absent) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << "unexpected: " << text << "\n" << run.out;
    }
    // Nothing is served and nothing else is written.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("服务启动在"), std::string::npos);
  }
}

TEST_F(Preflight, NamesTheSettingAndTheDatabaseThatFailed) {
  // The report must name the setting at fault. Each is broken alone here, so the message can only
  // be about that one.
  Outcome badRole = tessavi(env({{"LOGIN_MIN_ROLE", "ten"}}), {"--check"});
  EXPECT_NE(badRole.out.find("[失败] 设置：LOGIN_MIN_ROLE 设置无效:"), std::string::npos)
      << badRole.out;
  Outcome badTimeout = tessavi(env({{"SHUTDOWN_TIMEOUT", "soon"}}), {"--check"});
  EXPECT_NE(badTimeout.out.find("[失败] 设置：SHUTDOWN_TIMEOUT 设置无效:"), std::string::npos)
      << badTimeout.out;
  // A port just found free has no database behind it, so the connection fails whatever the
  // credentials.
  Outcome unreachable =
      tessavi(env({{"DB_PORT", std::to_string(testenv::FreePort())}}), {"--check"});
  EXPECT_EQ(unreachable.status, 1);
  // The port differs from run to run, so the message is checked in two pieces: the user and host
  // before it, the database name after it.
  EXPECT_NE(unreachable.out.find(fmt::format("[失败] 数据库 tessavi@127.0.0.1:")),
            std::string::npos)
      << unreachable.out;
  EXPECT_NE(unreachable.out.find("/relay 无法连接："), std::string::npos) << unreachable.out;
}

TEST_F(Preflight, ReadsTheSettingsOfTheUnitsEnvironmentFilesOverTheEnvironment) {
  std::string dir = testenv::MakeTempDir("tessavi-envfile");
  {
    // The inner block closes both files, which writes out their buffers, before the program reads
    // them.
    std::ofstream secret(dir + "/session-secret.env");
    secret << "# made at install\nSESSION_SECRET=0123abcd\n";
    std::ofstream settings(dir + "/tessavi.env");
    // Covers the forms a file may use: comments with # or ;, an empty line, spaces around name and
    // value, and values in double or single quotes. A quote or space kept by mistake would spoil
    // the connection.
    settings << "# comment\n; another\n\n"
             << "DB_HOST=127.0.0.1\n"
             << "DB_PORT=" << db_->port() << "\n"
             << "  DB_USER = tessavi  \n"
             << "DB_PASSWORD=\"tessavi-pw\"\n"
             << "DB_NAME='relay'\n"
             << "LOGIN_MIN_ROLE=100\n";
  }
  // The environment alone points nowhere.
  std::map<std::string, std::string> wrong{{"DB_PORT", "1"}, {"DB_PASSWORD", "wrong"}};
  // Does not go through env(), so the right port and password can come only from the files, and
  // the check passes only if they override the environment. The option is given twice, once with a
  // separate argument and once with =, and both files have to be read.
  Outcome run = tessavi(wrong, {"--check", "--env-file", dir + "/session-secret.env",
                                "--env-file=" + dir + "/tessavi.env"});
  EXPECT_EQ(run.status, 0) << run.out;
  // One account and not two shows that LOGIN_MIN_ROLE=100 was taken from the second file.
  EXPECT_NE(run.out.find("[通过] 1 个账号可以登录（status 为 1 且 role ≥ 100）"), std::string::npos)
      << run.out;
  // The secret is set only in the first file, so this warning would mean that the second file had
  // replaced the first instead of adding to it.
  EXPECT_EQ(run.out.find("SESSION_SECRET 未设置"), std::string::npos) << run.out;

  // A file that cannot be read is a failed check with status 1, not a refused command line, and
  // the report names its path.
  Outcome missing = tessavi(wrong, {"--check", "--env-file", dir + "/nothing.env"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("[失败] 环境文件 无法读取 " + dir + "/nothing.env"), std::string::npos)
      << missing.out;
}

// The process log's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> processLog(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    // A last line without a line break gives npos here, which the minimum turns into the end of
    // the text; the loop then stops.
    std::size_t end = std::min(err.find('\n', pos), err.size());
    // The prefix is 10 + 1 + 8 + 1 = 20 characters. A shorter line becomes empty, because substr
    // throws when it is asked to start past the end.
    out.push_back(err.substr(pos, end - pos).substr(std::min<std::size_t>(20, end - pos)));
    pos = end + 1;
  }
  return out;
}

TEST_F(Preflight, WarnsOfAShortSessionSecretOrMetricsTokenAndStillPassesAndStarts) {
  const std::string secret32(32, 's');
  // The secret is measured in bytes and the token, below, in characters; the cases keep the two
  // apart.
  auto secretWarning = [](int bytes) {
    return fmt::format(
        "SESSION_SECRET 只有 {} 字节，短于 32 字节：这样短的密钥可能被猜出，猜出的人能伪造任何人的"
        "会话；请换成至少 32 字节的随机值",
        bytes);
  };
  auto tokenWarning = [](int characters) {
    return fmt::format(
        "METRICS_TOKEN 只有 {} 个字符，短于 16 个字符：这样短的令牌可能被猜出；请换成至少 16 "
        "个字符的随机值",
        characters);
  };
  struct Case {
    std::string name;
    std::string secret;
    std::optional<std::string> token;
    std::vector<std::string> warnings;
  };
  // The limits are tried from both sides: 31 bytes warn and 32 do not, 15 characters warn and 16
  // do not. The token of three-byte characters would pass if its 45 bytes were counted.
  const Case cases[] = {
      {"a one-byte secret and a one-character token",
       "k",
       "t",
       {secretWarning(1), tokenWarning(1)}},
      {"a 31-byte secret, no token", std::string(31, 's'), std::nullopt, {secretWarning(31)}},
      {"a 32-byte secret and a 15-character token",
       secret32,
       std::string(15, 't'),
       {tokenWarning(15)}},
      // Characters, not bytes: 15 of them in 45 bytes.
      {"a token of 15 three-byte characters",
       secret32,
       "令牌令牌令牌令牌令牌令牌令牌令",
       {tokenWarning(15)}},
      {"a 32-byte secret and a 16-character token", secret32, std::string(16, 't'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is always overridden, so that its length is the case's own; the token is set only
    // where the case has one.
    std::map<std::string, std::string> extra{{"SESSION_SECRET", c.secret}};
    if (c.token) {
      extra["METRICS_TOKEN"] = *c.token;
    }
    // --check: each warning is a line of the report; the check still passes.
    Outcome check = tessavi(env(extra), {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.err, "");
    std::size_t warned = 0;
    // Counts every warning in the report, so that one nobody expected fails the case as well as
    // one that is missing.
    for (auto at = check.out.find("[警告] "); at != std::string::npos;
         at = check.out.find("[警告] ", at + 1)) {
      ++warned;
    }
    // The tests' database user may read the whole database: one warning of its own.
    EXPECT_EQ(warned, c.warnings.size() + 1) << check.out;
    for (const std::string& warning : c.warnings) {
      EXPECT_NE(check.out.find("\n[警告] " + warning + "\n"), std::string::npos)
          << "missing: " << warning << "\n"
          << check.out;
    }

    // Start-up: the same warnings in the process log, after the database's lines and before the
    // line that says where the service listens; it serves.
    testenv::ServerProcess server;
    server.Start(env(extra));
    ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
    // Waited for separately from the listening port, so that the log compared below already holds
    // its last expected line.
    ASSERT_TRUE(server.WaitForStderr("服务启动在")) << server.Stderr();
    std::vector<std::string> expected{
        fmt::format("正在连接数据库: tessavi@127.0.0.1:{}/relay", db_->port()), "✓ 数据库连接成功"};
    for (const std::string& warning : c.warnings) {
      expected.push_back("警告：" + warning);
    }
    expected.push_back("服务启动在 http://localhost:8080");
    // Comparing the whole list fixes the order and leaves no room for further lines, so a new
    // start-up message has to be added here.
    EXPECT_EQ(processLog(server.Stderr()), expected);
    EXPECT_EQ(testenv::Get("/healthz").status, 200);
    // Each case starts a server of its own, so this one is stopped before the next begins.
    server.Stop();
  }
}

// Uses no fixture and an empty environment: these answers have to come without a database or any
// setting.
TEST(CommandLine, AnswersVersionAndHelpAndRefusesWhatItDoesNotKnow) {
  Outcome version = tessavi({}, {"--version"});
  EXPECT_EQ(version.status, 0);
  // "tessavi X.Y.Z" and a line break.
  ASSERT_TRUE(version.out.starts_with("tessavi ") && version.out.ends_with("\n")) << version.out;
  // Drops the 8 characters of "tessavi " and the final line break: "tessavi 1.2.3\n" has 14, so
  // the 5 from position 8 on are "1.2.3".
  std::string number = version.out.substr(8, version.out.size() - 9);
  // Two dots, nothing but digits beside them, and no dot at either end or next to another:
  // together these leave exactly three numbers, none of them empty.
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
  EXPECT_FALSE(number.starts_with(".") || number.ends_with(".") ||
               number.find("..") != std::string::npos)
      << number;
  Outcome help = tessavi({}, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("用法：tessavi")) << help.out;
  // An option or setting added to the program is covered only once it is listed here.
  for (const char* option : {"--check", "--env-file", "--version", "--help", "SHUTDOWN_TIMEOUT"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // A refused command line exits with 2, apart from the 1 of a failed check. The message goes to
  // stderr, is compared whole and ends by pointing to --help; stdout stays empty, so no part of a
  // report was produced.
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--serve"}, "tessavi: 无法识别的参数 \"--serve\"\n用法见 tessavi --help\n"},
      {{"--env-file", "x"},
       "tessavi: --env-file 只能与 --check 或 --init-store 一起用\n用法见 tessavi --help\n"},
      {{"--check", "--init-store"},
       "tessavi: --check 和 --init-store 不能一起用\n用法见 tessavi --help\n"},
      {{"--check", "--env-file"}, "tessavi: --env-file 后面缺少路径\n用法见 tessavi --help\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args.front());
    Outcome run = tessavi({}, r.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, r.message);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
