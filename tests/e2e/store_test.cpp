// The service's own store against the real binary and private MariaDB servers: `--init-store`,
// the start-up and --check refusals of a store that is not ready, two instances that follow one
// store (history and sign-outs), a restart, and a store that goes away while probes run.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
// The version of the store's tables this build makes, and its tables.
constexpr int kVersion = 4;
std::vector<std::string> storeTables() {
  return {"events",        "event_order",    "probe_results", "revocations", "rollup_daily",
          "rollup_hourly", "schema_version", "sweep_memory",  "sweep_pause"};
}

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
  EXPECT_NE(first.out.find(fmt::format("已建好表，版本 {}", kVersion)), std::string::npos)
      << first.out;
  EXPECT_EQ(tablesOf(db, kStore), storeTables());

  Outcome second = tessavi(env, {"--init-store"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out,
            fmt::format("[完成] 存储库 keeper@127.0.0.1:{}/{} 的表已是版本 {}，没有改动\n",
                        db.port(), kStore, kVersion));
  // One row per step.
  EXPECT_EQ(db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.schema_version", kStore)),
            std::to_string(kVersion));
  // The relay's database is as it was.
  EXPECT_EQ(tablesOf(db, "relay"), relayTables);
}

// The tables of version 1, as --init-store made them before the events and the sweeps' memory.
void makeVersionOne(testenv::PrivateMariaDb& db) {
  db.Exec(fmt::format(
      "CREATE DATABASE {0};"
      "CREATE TABLE {0}.schema_version (version INT UNSIGNED NOT NULL PRIMARY KEY, "
      "applied_at BIGINT NOT NULL) ENGINE=InnoDB;"
      "CREATE TABLE {0}.probe_results (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "origin CHAR(16) CHARACTER SET ascii NOT NULL, channel_id BIGINT NOT NULL, time BIGINT "
      "NOT NULL, kind VARCHAR(16) CHARACTER SET ascii NOT NULL, class VARCHAR(32) CHARACTER SET "
      "ascii NOT NULL, ok TINYINT NOT NULL, ms BIGINT NOT NULL, ttft_ms INT NULL, "
      "tokens_per_second DECIMAL(9,1) NULL, message VARBINARY(120) NOT NULL, KEY by_channel "
      "(channel_id, id), KEY by_time (time)) ENGINE=InnoDB;"
      "CREATE TABLE {0}.revocations (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "signature VARBINARY(32) NOT NULL, issued BIGINT NOT NULL, expires BIGINT NOT NULL, "
      "UNIQUE KEY by_signature (signature), KEY by_expiry (expires)) ENGINE=InnoDB;"
      "INSERT INTO {0}.schema_version VALUES (1, 1800000000);"
      "INSERT INTO {0}.probe_results (origin, channel_id, time, kind, class, ok, ms, message) "
      "VALUES ('0123456789abcdef', 4, 1800000000, 'probe', 'ok', 1, 321, '');",
      kStore));
}

TEST(InitStore, UpgradesAVersionOneStoreOnceAndKeepsItsRows) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  makeVersionOne(db);
  auto env = withStore(db.ServiceEnv(), "keeper", "keeper-pw");

  // The service refuses the older store and names the command.
  Outcome refused = tessavi(withStore(db.ServiceEnv()), {});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(
      refused.err.find(fmt::format("请先运行 tessavi --init-store（存储库 {} 的版本是 1，需要 {}）",
                                   kStore, kVersion)),
      std::string::npos)
      << refused.err;

  Outcome up = tessavi(env, {"--init-store"});
  EXPECT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_EQ(up.out,
            fmt::format("[完成] 存储库 keeper@127.0.0.1:{}/{} 的表已从版本 1 升级到版本 {}\n",
                        db.port(), kStore, kVersion));
  EXPECT_EQ(tablesOf(db, kStore), storeTables());
  EXPECT_EQ(db.Scalar(fmt::format("SELECT GROUP_CONCAT(version ORDER BY version) FROM "
                                  "{}.schema_version",
                                  kStore)),
            "1,2,3,4");
  EXPECT_EQ(db.Scalar(fmt::format("SELECT ms FROM {}.probe_results WHERE channel_id = 4", kStore)),
            "321");

  Outcome again = tessavi(env, {"--init-store"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out,
            fmt::format("[完成] 存储库 keeper@127.0.0.1:{}/{} 的表已是版本 {}，没有改动\n",
                        db.port(), kStore, kVersion));
  EXPECT_EQ(db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.schema_version", kStore)),
            std::to_string(kVersion));

  // The service's user now has every right it needs there.
  Outcome check = tessavi(withStore(db.ServiceEnv()), {"--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("[通过] 可以 SELECT、INSERT、UPDATE、DELETE 存储库的表"),
            std::string::npos)
      << check.out;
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
       fmt::format("未初始化或版本过旧（版本 0，需要 {}）：请先运行 tessavi --init-store",
                   kVersion)},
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
  HttpResponse Put(int port, std::string target, std::string body) const {
    testenv::HttpRequest r;
    r.method = "PUT";
    r.target = std::move(target);
    r.headers = {{"Cookie", cookie_}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return testenv::Send(r, port);
  }
  std::string History(int port) const { return Get(port, "/api/channels/history").body; }
  std::string Events(int port, std::string query = "") const {
    return Get(port, "/api/events" + query).body;
  }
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
  // The channels' upstream (channel n's key is "sk-n"), to answer otherwise than by default.
  testenv::FakeUpstream& Upstream() { return upstream_; }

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

// The `id`s of an events answer, in its order.
std::vector<std::string> eventIds(const std::string& answer) {
  std::vector<std::string> ids;
  for (auto at = answer.find(R"("id":)"); at != std::string::npos;
       at = answer.find(R"("id":)", at + 1)) {
    const auto from = at + 5;
    ids.push_back(answer.substr(from, answer.find_first_of(",}", from) - from));
  }
  return ids;
}

TEST(SharedStore, EventsHaveOneSequenceOnEveryInstanceAndARestartKeepsThem) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  Fleet fleet(db, db);
  fleet.Start(kFirstPort);
  fleet.Start(kSecondPort);

  // An operator's change on the first shows on both, with the same id.
  EXPECT_EQ(fleet.Put(kFirstPort, "/api/channel/3/status", R"({"status":2})").body,
            R"({"message":"渠道已禁用","success":true})");
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        const std::string second = fleet.Events(kSecondPort);
        return eventIds(second).size() == 1 && second == fleet.Events(kFirstPort);
      },
      20s))
      << fleet.Events(kFirstPort) << "\n"
      << fleet.Events(kSecondPort);
  const std::string first = fleet.Events(kSecondPort);
  EXPECT_NE(first.find(R"("channel_id":3,"channel_name":"ch-3")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("new_status":2,"old_status":1)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("who":"operator","why":"PUT /api/channel/:id/status")"),
            std::string::npos)
      << first;

  // One on the second follows it in the one sequence, and `since` gives only what is newer.
  EXPECT_EQ(fleet.Put(kSecondPort, "/api/channel/4/status", R"({"status":2})").body,
            R"({"message":"渠道已禁用","success":true})");
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        const std::string answer = fleet.Events(kFirstPort);
        return eventIds(answer).size() == 2 && answer == fleet.Events(kSecondPort);
      },
      20s))
      << fleet.Events(kFirstPort) << "\n"
      << fleet.Events(kSecondPort);
  const auto ids = eventIds(fleet.Events(kFirstPort));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_GT(std::stoll(ids[0]), std::stoll(ids[1]));  // newest first
  EXPECT_EQ(eventIds(first), std::vector<std::string>{ids[1]});
  for (int port : {kFirstPort, kSecondPort}) {
    const std::string newer = fleet.Events(port, "?since=" + ids[1]);
    EXPECT_EQ(eventIds(newer), std::vector<std::string>{ids[0]}) << newer;
    EXPECT_NE(newer.find(R"("channel_id":4,)"), std::string::npos) << newer;
  }
  EXPECT_EQ(db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.events", kStore)), "2");
  EXPECT_EQ(
      db.Scalar(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id DESC) FROM {}.events", kStore)),
      ids[0] + "," + ids[1]);

  // Restarted, the first has them all, as before.
  const std::string before = fleet.Events(kSecondPort);
  fleet.Stop(kFirstPort);
  auto& again = fleet.Start(kFirstPort);
  EXPECT_NE(again.Stderr().find("条撤销记录、2 条事件"), std::string::npos) << again.Stderr();
  EXPECT_EQ(fleet.Events(kFirstPort), before);
  // What it read was not written again.
  EXPECT_EQ(fleet.Put(kFirstPort, "/api/channel/5/status", R"({"status":2})").body,
            R"({"message":"渠道已禁用","success":true})");
  EXPECT_TRUE(
      testenv::Eventually([&] { return eventIds(fleet.Events(kSecondPort)).size() == 3; }, 20s))
      << fleet.Events(kSecondPort);
  EXPECT_EQ(db.Scalar(fmt::format("SELECT COUNT(*) FROM {}.events", kStore)), "3");
}

TEST(SharedStore, WebhookNoticesCarryTheIdsTheStoreGaveTheirEvents) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  testenv::FakeUpstream hook;
  Fleet fleet(db, db,
              {{"WEBHOOK_URL", hook.BaseUrl() + "/notices"}, {"WEBHOOK_OPERATOR_CHANGES", "on"}});
  fleet.Start(kFirstPort);
  fleet.Start(kSecondPort);
  for (const auto& [port, channel] :
       std::vector<std::pair<int, int>>{{kFirstPort, 3}, {kSecondPort, 4}, {kFirstPort, 5}}) {
    EXPECT_EQ(
        fleet.Put(port, fmt::format("/api/channel/{}/status", channel), R"({"status":2})").body,
        R"({"message":"渠道已禁用","success":true})");
  }
  ASSERT_TRUE(hook.WaitForRequests(3));
  std::string notices;
  for (const auto& notice : hook.Requests()) {
    notices += notice.body + "\n";
  }
  for (int channel : {3, 4, 5}) {
    const auto id =
        db.Scalar(fmt::format("SELECT id FROM {}.events WHERE channel_id = {}", kStore, channel));
    ASSERT_TRUE(id);
    EXPECT_NE(notices.find(fmt::format(R"("event_id":{},"id":{},)", *id, channel)),
              std::string::npos)
        << notices;
  }
}

TEST(SharedStore, ANewSweeperGoesOnWithTheCountsAndMarksTheLastOneLeft) {
  testenv::PrivateMariaDb db;
  db.Start("relay");
  addStoreUsers(db);
  // Channel 1 fails with 500 (three in a row disable it) until the second instance has probed it
  // once, and is rate limited after that (which neither counts nor clears a count): it goes only
  // if the second goes on with the first's count.
  // Channel 2's key is refused at its first probe (disabled at once) and fine afterwards; the
  // others are fine. While `hold` is set every answer waits: the first instance is stopped
  // between two sweeps.
  std::atomic<bool> hold{false};
  std::atomic<bool> takenOver{false};
  std::atomic<int> probesOfOneAfter{0};
  std::atomic<int> probesOfTwo{0};
  Fleet fleet(db, db,
              {{"SWEEP_INTERVAL", "1s"},
               {"SWEEP_DISABLE_AFTER", "3"},
               {"SWEEP_REENABLE", "own"},
               {"SWEEP_REENABLE_AFTER", "2"}});
  fleet.Upstream().OnRequest([&](const testenv::RecordedRequest& r) {
    bool held = false;
    while (hold.load()) {
      held = true;
      std::this_thread::sleep_for(20ms);
    }
    const std::string key = r.Header("Authorization").value_or("");
    if (key == "Bearer sk-1") {
      if (held || !takenOver.load() || probesOfOneAfter.fetch_add(1) == 0) {
        return testenv::Reply::Json(500, R"({"error":"upstream down"})");
      }
      return testenv::Reply::Json(429, R"({"error":{"message":"Rate limit reached"}})");
    }
    if (key == "Bearer sk-2" && ++probesOfTwo == 1) {
      return testenv::Reply::Json(
          401, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})");
    }
    return testenv::FakeUpstream::DefaultReply();
  });
  auto memory = [&](int channel) {
    return db
        .Scalar(fmt::format("SELECT CONCAT(failures, '/', successes, '/', "
                            "disabled_by_sweep) FROM {}.sweep_memory WHERE channel_id = {}",
                            kStore, channel))
        .value_or("none");
  };
  auto status = [&](int channel) {
    return db.Scalar(fmt::format("SELECT status FROM channels WHERE id = {}", channel))
        .value_or("?");
  };

  auto& sweeper = fleet.Start(kFirstPort);
  ASSERT_TRUE(sweeper.WaitForStderr("已取得渠道扫描锁")) << sweeper.Stderr();
  // Two sweeps: channel 1 failed twice, channel 2 was disabled by the sweep and then succeeded.
  ASSERT_TRUE(testenv::Eventually([&] { return memory(1) == "2/0/0"; }, 30s)) << memory(1);
  hold = true;
  ASSERT_EQ(memory(2), "0/1/1");
  ::kill(sweeper.pid(), SIGKILL);
  sweeper.WaitForExit(20s);
  EXPECT_EQ(status(1), "1");
  EXPECT_EQ(status(2), "3");

  // The second takes over: its first failed sweep of channel 1 is the third in a row, and
  // channel 2 is its own to enable again after the second success in a row.
  takenOver = true;
  hold = false;
  auto& next = fleet.Start(kSecondPort);
  EXPECT_TRUE(testenv::Eventually([&] { return status(1) == "3" && status(2) == "1"; }, 30s))
      << status(1) << " " << status(2) << "\n"
      << next.Stderr();
  EXPECT_TRUE(next.WaitForStderr("自动禁用渠道 #1 ch-1：连续 3 次扫描测试失败")) << next.Stderr();
  EXPECT_TRUE(next.WaitForStderr("自动启用渠道 #2 ch-2：扫描测试成功")) << next.Stderr();
  EXPECT_NE(next.Stderr().find("连续 2 次"), std::string::npos) << next.Stderr();
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        return fleet.Events(kSecondPort, "?channel=1").find(R"("why":"连续 3 次扫描测试失败")") !=
               std::string::npos;
      },
      20s))
      << fleet.Events(kSecondPort, "?channel=1");
  // The store remembers what the second did: channel 1 its own now, channel 2 no more.
  EXPECT_TRUE(testenv::Eventually([&] { return memory(1) == "0/0/1" && memory(2) == "none"; }, 20s))
      << memory(1) << " " << memory(2);
}

}  // namespace
