// The service's own store against the real binary and private MariaDB servers: `--init-store`,
// the start-up and --check refusals of a store that is not ready, two instances that follow one
// store (history and sign-outs), a restart, and a store that goes away while probes run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_socket.h"
#include "eventually.h"
#include "fake_upstream.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using testenv::HttpResponse;

constexpr const char* kStore = "tessavi_store";
constexpr int kFirstPort = 8081;
constexpr int kSecondPort = 8082;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome tessavi(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& args) {
  testenv::ServerProcess process;
  process.Start(env, args);
  Outcome run;
  run.status = process.WaitForExit(60s);
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

// Users of the store's database on `db`: "keeper" may do everything there (it runs
// --init-store), the service user "tessavi" what the service needs, and two users that each lack
// one right.
void addStoreUsers(testenv::PrivateMariaDb& db) {
  db.Exec(
      fmt::format("CREATE USER 'keeper'@'127.0.0.1' IDENTIFIED BY 'keeper-pw';"
                  "GRANT ALL ON {0}.* TO 'keeper'@'127.0.0.1';"
                  "CREATE USER IF NOT EXISTS 'tessavi'@'127.0.0.1' IDENTIFIED BY 'tessavi-pw';"
                  "GRANT SELECT, INSERT, UPDATE, DELETE ON {0}.* TO 'tessavi'@'127.0.0.1';"
                  "CREATE USER 'nocreate'@'127.0.0.1' IDENTIFIED BY 'pw';"
                  "GRANT SELECT, INSERT, UPDATE, DELETE ON {0}.* TO 'nocreate'@'127.0.0.1';"
                  "CREATE USER 'noinsert'@'127.0.0.1' IDENTIFIED BY 'pw';"
                  "GRANT SELECT, UPDATE, DELETE ON {0}.* TO 'noinsert'@'127.0.0.1';",
                  kStore));
}

// The service's settings with the store on `db` (the relay's server unless given), as `user`.
std::map<std::string, std::string> withStore(std::map<std::string, std::string> env,
                                             std::string user = "tessavi",
                                             std::string password = "tessavi-pw") {
  env["STORE_DB"] = kStore;
  env["STORE_USER"] = std::move(user);
  env["STORE_PASSWORD"] = std::move(password);
  return env;
}

std::vector<std::string> tablesOf(testenv::PrivateMariaDb& db, const std::string& schema) {
  std::vector<std::string> names;
  for (const auto& row : db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                  "TABLE_SCHEMA = '" +
                                  schema + "' ORDER BY TABLE_NAME")) {
    names.push_back(row.at(0).value_or(""));
  }
  return names;
}

TEST(InitStore, CreatesTheDatabaseAndTablesOnceAndThenChangesNothing) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  const auto relayTables = tablesOf(db, "relay");
  auto env = withStore(db.ServiceEnv(), "keeper", "keeper-pw");

  Outcome first = tessavi(env, {"--init-store"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find(fmt::format("[完成] 已创建数据库 {}", kStore)), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("已建好表，版本 3"), std::string::npos) << first.out;
  EXPECT_EQ(tablesOf(db, kStore),
            (std::vector<std::string>{"probe_results", "revocations", "rollup_daily",
                                      "rollup_hourly", "schema_version"}));

  Outcome second = tessavi(env, {"--init-store"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            fmt::format("[完成] 存储库 keeper@127.0.0.1:{}/{} 的表已是版本 3，没有改动\n",
                        db.port(), kStore));
  EXPECT_EQ(db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.schema_version", kStore)), "2");
  // The relay's database is as it was.
  EXPECT_EQ(tablesOf(db, "relay"), relayTables);
}

class StoreNotReady : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<testenv::PrivateMariaDb>();
    db_->Start("relay");
    addStoreUsers(*db_);
    db_->Exec(fmt::format("CREATE DATABASE {}", kStore));
  }
  static void TearDownTestSuite() { db_.reset(); }
  static void initialise() {
    Outcome init = tessavi(withStore(db_->ServiceEnv(), "keeper", "keeper-pw"), {"--init-store"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
  }
  static inline std::unique_ptr<testenv::PrivateMariaDb> db_;
};

TEST_F(StoreNotReady, TheServiceRefusesToStartAndCheckAndInitSayWhy) {
  struct Case {
    const char* what;
    bool initialised;
    std::vector<std::string> args;
    std::string user;
    int status;
    std::string says;  // in standard error for the service, standard output for the commands
    std::string never = "服务启动在";
  } cases[] = {
      {"the service, tables missing",
       false,
       {},
       "tessavi",
       1,
       "存储库未初始化或版本过旧，请先运行 tessavi --init-store"},
      {"--check, tables missing",
       false,
       {"--check"},
       "tessavi",
       1,
       "未初始化或版本过旧（版本 0，需要 3）：请先运行 tessavi --init-store"},
      {"--init-store without CREATE",
       false,
       {"--init-store"},
       "nocreate",
       1,
       fmt::format("（--init-store 需要在数据库 {} 上的 CREATE 权限）", kStore)},
      {"the service without INSERT",
       true,
       {},
       "noinsert",
       1,
       "存储库权限不足（需要它的表上的 SELECT、INSERT、UPDATE、DELETE）：INSERT probe_results："},
      {"--check without INSERT",
       true,
       {"--check"},
       "noinsert",
       1,
       "[失败] 存储库权限不足：不能 INSERT probe_results："},
      // The relay's user is also the store's: its rights there are not more than it needs.
      {"--check with every right",
       true,
       {"--check"},
       "tessavi",
       0,
       "[通过] 可以 SELECT、INSERT、UPDATE、DELETE 存储库的表",
       fmt::format("ON {}.", kStore)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.initialised) {
      initialise();
    }
    Outcome run = tessavi(
        withStore(db_->ServiceEnv(), c.user, c.user == "tessavi" ? "tessavi-pw" : "pw"), c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& text = c.args.empty() ? run.err : run.out;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(c.never), std::string::npos) << text;
  }
}

TEST_F(StoreNotReady, TheStoreCannotBeTheRelaysDatabase) {
  const auto relayTables = tablesOf(*db_, "relay");
  auto env = withStore(db_->ServiceEnv());
  env["STORE_DB"] = "relay";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--init-store"}}) {
    Outcome run = tessavi(env, args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.err + run.out).find("STORE_DB 设置无效:\"relay\" 是中转站的数据库"),
              std::string::npos)
        << run.out << run.err;
  }
  EXPECT_EQ(tablesOf(*db_, "relay"), relayTables);
}

bool listening(int port) {
  try {
    testenv::ClientSocket probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A relay database with channels that answer, its store initialised on `storeServer`, and
// instances of the service on their own ports.
class Fleet {
 public:
  explicit Fleet(testenv::PrivateMariaDb& relay, testenv::PrivateMariaDb& storeServer,
                 std::map<std::string, std::string> extra = {})
      : relay_(relay), store_(storeServer), extra_(std::move(extra)) {
    relay_.Exec(
        fmt::format("INSERT INTO channels (id, type, `key`, name, status, base_url, models)"
                    " SELECT seq, 1, CONCAT('sk-', seq), CONCAT('ch-', seq), 1, '{}', "
                    "'gpt-4o-mini' FROM seq_1_to_8",
                    upstream_.BaseUrl()));
    cookie_ = testenv::SignedInCookie(relay_);
    Outcome init = tessavi(withStore(env(0), "keeper", "keeper-pw"), {"--init-store"});
    EXPECT_EQ(init.status, 0) << init.out << init.err;
  }

  std::map<std::string, std::string> env(int port) const {
    auto e = withStore(relay_.ServiceEnv());
    if (&store_ != &relay_) {
      e["STORE_HOST"] = "127.0.0.1";
      e["STORE_PORT"] = std::to_string(store_.port());
    }
    e["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", port);
    e["METRICS_TOKEN"] = "metrics-token-for-tests";
    for (const auto& [k, v] : extra_) {
      e[k] = v;
    }
    return e;
  }

  // Starts (or starts again) the instance on `port`.
  testenv::ServerProcess& Start(int port) {
    auto& server = servers_[port];
    server = std::make_unique<testenv::ServerProcess>();
    server->Start(env(port));
    EXPECT_TRUE(testenv::Eventually([&] { return listening(port); }, 30s)) << server->Stderr();
    return *server;
  }
  void Stop(int port) { servers_.at(port)->Stop(); }
  testenv::ServerProcess& Instance(int port) { return *servers_.at(port); }

  HttpResponse Get(int port, std::string target, std::string cookie) const {
    testenv::HttpRequest r;
    r.target = std::move(target);
    r.headers = {{"Cookie", std::move(cookie)}};
    try {
      return testenv::Send(r, port);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << servers_.at(port)->Stderr();
      return {};
    }
  }
  HttpResponse Get(int port, std::string target) const {
    return Get(port, std::move(target), cookie_);
  }
  std::string History(int port) const { return Get(port, "/api/channels/history").body; }
  // A gauge or counter of /metrics without labels; -1 when it is not there.
  double Figure(int port, std::string_view name) const {
    testenv::HttpRequest r;
    r.target = "/metrics";
    r.headers = {{"Authorization", "Bearer metrics-token-for-tests"}};
    std::string body = testenv::Send(r, port).body;
    std::string key = "\n" + std::string(name) + " ";
    auto at = body.find(key);
    return at == std::string::npos ? -1 : std::stod(body.substr(at + key.size()));
  }
  void Probe(int port, int channel) const {
    auto r = Get(port, fmt::format("/api/channel/{}/test", channel));
    EXPECT_NE(r.body.find(R"("success":true)"), std::string::npos) << r.body;
  }
  // A session of its own, to sign out.
  std::string NewCookie() { return testenv::SignedInCookie(relay_); }

 private:
  testenv::PrivateMariaDb& relay_;
  testenv::PrivateMariaDb& store_;
  std::map<std::string, std::string> extra_;
  testenv::FakeUpstream upstream_;
  std::string cookie_;
  std::map<int, std::unique_ptr<testenv::ServerProcess>> servers_;
};

// Whether a history answer holds an entry of `channel`.
bool holds(const std::string& history, int channel) {
  return history.find(fmt::format("\"{}\":[[", channel)) != std::string::npos;
}

TEST(SharedStore, TwoInstancesShareHistoryAndSignOutsAndARestartKeepsThem) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  Fleet fleet(db, db);
  fleet.Start(kFirstPort);
  fleet.Start(kSecondPort);

  // A probe on the first shows up on the second, entry for entry.
  fleet.Probe(kFirstPort, 3);
  EXPECT_TRUE(testenv::Eventually([&] { return holds(fleet.History(kSecondPort), 3); }, 20s))
      << fleet.History(kSecondPort);
  fleet.Probe(kSecondPort, 5);
  EXPECT_TRUE(testenv::Eventually(
      [&] { return fleet.History(kFirstPort) == fleet.History(kSecondPort); }, 20s))
      << fleet.History(kFirstPort) << "\n"
      << fleet.History(kSecondPort);
  EXPECT_TRUE(holds(fleet.History(kFirstPort), 5)) << fleet.History(kFirstPort);
  // Each result was written once, by the instance that made it.
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        return db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.probe_results", kStore)) == "2";
      },
      20s));

  // A cookie signed out on the first is refused by the second.
  std::string cookie = fleet.NewCookie();
  ASSERT_EQ(fleet.Get(kSecondPort, "/api/channels", cookie).status, 200);
  auto out = fleet.Get(kFirstPort, "/api/logout", cookie);
  EXPECT_EQ(out.body, R"({"message":"登出成功","success":true})");
  EXPECT_EQ(fleet.Get(kFirstPort, "/api/channels", cookie).status, 302);
  EXPECT_TRUE(testenv::Eventually(
      [&] { return fleet.Get(kSecondPort, "/api/channels", cookie).status == 302; }, 20s));

  // Restarted, the second still has the history and still refuses the cookie.
  const std::string before = fleet.History(kFirstPort);
  fleet.Stop(kSecondPort);
  auto& again = fleet.Start(kSecondPort);
  EXPECT_NE(again.Stderr().find("✓ 存储库连接成功：读入 2 条结果、1 条撤销记录"), std::string::npos)
      << again.Stderr();
  EXPECT_EQ(fleet.History(kSecondPort), before);
  EXPECT_EQ(fleet.Get(kSecondPort, "/api/channels", cookie).status, 302);
  // What it read was not written again.
  fleet.Probe(kSecondPort, 6);
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        return db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.probe_results", kStore)) == "3";
      },
      20s));
  EXPECT_TRUE(testenv::Eventually([&] { return holds(fleet.History(kFirstPort), 6); }, 20s));
}

TEST(SharedStore, ASignOutThatCannotBeStoredSaysSoAndKeepsTheSession) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  testenv::PrivateMariaDb storeServer;
  storeServer.Start("unused");
  addStoreUsers(storeServer);
  Fleet fleet(db, storeServer);
  fleet.Start(kFirstPort);
  storeServer.StopGracefully();

  std::string cookie = fleet.NewCookie();
  auto out = fleet.Get(kFirstPort, "/api/logout", cookie);
  EXPECT_NE(out.body.find(R"("message":"退出失败: 存储不可用: )"), std::string::npos) << out.body;
  EXPECT_NE(out.body.find(R"("success":false)"), std::string::npos) << out.body;
  EXPECT_FALSE(out.Header("Set-Cookie")) << out.raw;
  EXPECT_EQ(fleet.Get(kFirstPort, "/api/channels", cookie).status, 200);

  storeServer.Restart();
  out = fleet.Get(kFirstPort, "/api/logout", cookie);
  EXPECT_EQ(out.body, R"({"message":"登出成功","success":true})");
  EXPECT_EQ(fleet.Get(kFirstPort, "/api/channels", cookie).status, 302);
}

TEST(SharedStore, AStoreThatGoesAwayLosesNothingWithinTheBacklogAndCountsWhatItDrops) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  testenv::PrivateMariaDb storeServer;
  storeServer.Start("unused");
  addStoreUsers(storeServer);
  Fleet fleet(db, storeServer, {{"TEST_STORE_BACKLOG", "3"}});
  fleet.Start(kFirstPort);
  auto stored = [&](int channel) {
    return storeServer.Scalar(
        fmt::format("SELECT COUNT(*) FROM {}.probe_results WHERE "
                    "channel_id = {}",
                    kStore, channel));
  };

  fleet.Probe(kFirstPort, 1);
  ASSERT_TRUE(testenv::Eventually([&] { return stored(1) == "1"; }, 20s));
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_up"), 1);

  storeServer.StopGracefully();
  // Five probes while it is gone: the history still has them all, the backlog the last three.
  for (int channel = 2; channel <= 6; ++channel) {
    fleet.Probe(kFirstPort, channel);
  }
  for (int channel = 2; channel <= 6; ++channel) {
    EXPECT_TRUE(holds(fleet.History(kFirstPort), channel)) << channel;
  }
  EXPECT_TRUE(
      testenv::Eventually([&] { return fleet.Figure(kFirstPort, "tessavi_store_up") == 0; }, 20s));
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_backlog"), 3);
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_results_dropped_total"), 2);

  storeServer.Restart();
  EXPECT_TRUE(testenv::Eventually(
      [&] { return fleet.Figure(kFirstPort, "tessavi_store_results_written_total") == 4; }, 30s));
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_backlog"), 0);
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_up"), 1);
  EXPECT_EQ(fleet.Figure(kFirstPort, "tessavi_store_results_dropped_total"), 2);
  // The oldest two went; the three newest were written when it came back.
  for (int channel : {2, 3}) {
    EXPECT_EQ(stored(channel), "0") << channel;
  }
  for (int channel : {1, 4, 5, 6}) {
    EXPECT_EQ(stored(channel), "1") << channel;
  }
  EXPECT_TRUE(fleet.Instance(kFirstPort).WaitForStderr("存储库不可用"))
      << fleet.Instance(kFirstPort).Stderr();
  EXPECT_TRUE(fleet.Instance(kFirstPort).WaitForStderr("存储库已恢复"));
}

}  // namespace
