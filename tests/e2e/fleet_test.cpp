// The routes for a fleet beyond the dashboard's own, against the real binary and a private
// MariaDB: bulk status, health, and where the service listens.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_suite.h"
#include "test_env.h"
#include "test_text.h"

namespace {

using testenv::HttpResponse;

// Drives the running service over HTTP and judges it by its answers, its log output and the rows
// left in the database. The BulkStatus tests share one seeded database and one signed-in service,
// so each has to leave all 1200 channels at status 1, which the next one counts on. The health and
// listen-address tests start a database and processes of their own, because they stop the database
// or change the service's settings.
class BulkStatus : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    StartService(Session::kSignedIn, "quenlo_v2", [](testenv::PrivateMariaDb& db) {
      // seq_1_to_1200 is a virtual table of MariaDB's sequence engine. With 1200 rows a request at
      // the limit of 1000 ids still leaves 200 channels that must stay untouched.
      db.Exec(
          "INSERT INTO channels (id, type, `key`, name, status)"
          " SELECT seq, 1, CONCAT('sk-', seq), CONCAT('c', seq), 1 FROM seq_1_to_1200");
    });
  }
  static HttpResponse put(const std::string& body) {
    return testenv::Request("PUT", "/api/channels/status", body, {{"Cookie", cookie_}});
  }
  // Counts the matching channels by status as "ones/twos/threes", so "200/1000/0" means 200 with
  // status 1 and 1000 with status 2. The condition has to match some row: SUM over no rows is
  // NULL, and that makes the whole CONCAT NULL.
  static std::string statuses(const std::string& where) {
    return db_
        ->Scalar(
            "SELECT CONCAT(SUM(status = 1), '/', SUM(status = 2), '/', SUM(status = 3))"
            " FROM channels WHERE " +
            where)
        .value_or("");
  }
};

TEST_F(BulkStatus, RefusesBodiesItCannotTakeAndChangesNothing) {
  std::string thousandAndOne = "[";
  // One id over the limit. Ids 1 to 1001 all exist, so the refusal can only come from their number
  // and not from an unknown channel.
  for (int id = 1; id <= 1001; ++id) {
    thousandAndOne += (id > 1 ? "," : "") + std::to_string(id);
  }
  thousandAndOne += "]";
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"", testenv::ApiFailure("无效的参数")},
      {"{}", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,2]})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":"1,2","status":2})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,"2"],"status":2})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,2.5],"status":2})", testenv::ApiFailure("无效的参数")},
      // Exactly the two members, as written, and nothing after the object.
      {R"({"ids":[1,2],"status":2} {"ids":[3],"status":2})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,2],"status":2}x)", testenv::ApiFailure("无效的参数")},
      {R"({"IDS":[1,2],"Status":2})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,2],"status":2,"force":true})", testenv::ApiFailure("无效的参数")},
      {R"({"ids":[1,2],"status":3})", testenv::ApiFailure("状态值必须是 1(启用) 或 2(禁用)")},
      {R"({"ids":[],"status":2})", testenv::ApiFailure("一次须修改 1 到 1000 个渠道")},
      {R"({"ids":)" + thousandAndOne + R"(,"status":2})",
       testenv::ApiFailure("一次须修改 1 到 1000 个渠道")},
      {R"({"ids":[1,0],"status":2})", testenv::ApiFailure("无效的渠道ID: 0")},
      {R"({"ids":[1,-4],"status":2})", testenv::ApiFailure("无效的渠道ID: -4")},
      {R"({"ids":[1,2,1],"status":2})", testenv::ApiFailure("渠道ID重复: 1")},
      // All or nothing: one unknown id and none of the others changes.
      {R"({"ids":[1,2,5000,3],"status":2})", testenv::ApiFailure("渠道不存在: 5000")},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the body with 1001 ids would swamp a failure message.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = put(c.body);
    // A refusal still has HTTP status 200; only the body tells it from a success.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  // One count after all the cases is enough: a single row changed by any of them would give
  // "1199/1/0".
  EXPECT_EQ(statuses("id <= 1200"), "1200/0/0");
}

TEST_F(BulkStatus, ChangesEveryChannelNamedInOneTransaction) {
  // Remembers where the log ends now, so that the searches below see only what this request adds.
  std::size_t mark = server_->Stdout().size();
  auto r = put(R"({"ids":[3,1,2],"status":2})");
  EXPECT_EQ(r.body, R"({"data":{"count":3},"message":"已禁用 3 个渠道","success":true})");
  EXPECT_EQ(statuses("id <= 3"), "0/3/0");
  EXPECT_EQ(statuses("id > 3"), "1197/0/0");
  // The statement log shows the lock and the one UPDATE with their values.
  ASSERT_TRUE(server_->WaitForStdout("WHERE `id` IN (3,1,2)\n"));
  // The text awaited above has a newline right after the list. The SELECT goes on with FOR UPDATE
  // there, so the wait ends at the UPDATE.
  std::string log = server_->Stdout().substr(mark);
  EXPECT_NE(log.find("SELECT `id` FROM `channels` WHERE `id` IN (3,1,2) FOR UPDATE"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("UPDATE `channels` SET `status`=2 WHERE `id` IN (3,1,2)"), std::string::npos)
      << log;

  // A thousand at once, and back.
  std::string ids;
  for (int id = 1; id <= 1000; ++id) {
    ids += (id > 1 ? "," : "") + std::to_string(id);
  }
  // Channels 1 to 3 are already disabled, yet the count is 1000: it gives the channels named, not
  // the rows whose value changed.
  EXPECT_EQ(put(R"({"ids":[)" + ids + R"(],"status":2})").body,
            R"({"data":{"count":1000},"message":"已禁用 1000 个渠道","success":true})");
  EXPECT_EQ(statuses("id <= 1200"), "200/1000/0");
  // Besides testing the way back, this restores the seeded state for the other tests of the suite.
  EXPECT_EQ(put(R"({"ids":[)" + ids + R"(],"status":1})").body,
            R"({"data":{"count":1000},"message":"已启用 1000 个渠道","success":true})");
  EXPECT_EQ(statuses("id <= 1200"), "1200/0/0");
}

TEST_F(BulkStatus, IsBehindTheGate) {
  // No cookie is sent, and the body is a valid one, so only the missing sign-in can turn it away.
  auto r = testenv::Request("PUT", "/api/channels/status", R"({"ids":[1],"status":2})");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login");
  EXPECT_EQ(testenv::Get("/api/channels/history").status, 302);
  EXPECT_EQ(statuses("id = 1"), "1/0/0");
}

// Takes the database away and brings it back under one running service. /readyz must follow in
// both directions without a restart of the service, while /healthz stays at 200 throughout.
TEST(Health, ReadyFollowsTheDatabaseAndHealthyTheProcess) {
  testenv::PrivateMariaDb db;
  db.Start();
  testenv::ServerProcess server;
  server.Start(db.ServiceEnv());
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  auto healthy = testenv::Get("/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");
  EXPECT_EQ(testenv::Get("/readyz").status, 200);

  db.StopGracefully();
  auto notReady = testenv::Get("/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "not ready\n");
  EXPECT_EQ(testenv::Get("/healthz").status, 200);

  db.Restart();
  EXPECT_EQ(testenv::Get("/readyz").status, 200);
}

TEST(ListenAddress, TheServiceListensWhereTheSettingSays) {
  testenv::PrivateMariaDb db;
  db.Start();
  auto env = db.ServiceEnv();
  env["LISTEN_ADDR"] = "127.0.0.2:8081";
  testenv::ServerProcess server;
  server.Start(env);
  ASSERT_TRUE(server.WaitForStderr("服务启动在 http://127.0.0.2:8081\n", std::chrono::seconds(20)))
      << server.Stderr();
  ASSERT_TRUE(server.WaitForStdout("Listening and serving HTTP on 127.0.0.2:8081"));
  testenv::HttpRequest r;
  r.target = "/healthz";
  HttpResponse answer;
  // Status 0 marks "no answer yet". A failed connection throws and is tried again after 50 ms, up
  // to 100 times, which allows about 5 seconds of waiting.
  for (int i = 0; i < 100 && answer.status == 0; ++i) {
    try {
      answer = testenv::Send(r, 8081, "127.0.0.2");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer.status, 200);
  EXPECT_THROW(testenv::Send(r, 8080, "127.0.0.1"), std::runtime_error);

  // Two instances on one host, each on its own address.
  env["LISTEN_ADDR"] = "127.0.0.3:8081";
  // Runs beside the first instance, on the same database and the same port; only the address
  // differs.
  testenv::ServerProcess second;
  second.Start(env);
  ASSERT_TRUE(second.WaitForStderr("服务启动在 http://127.0.0.3:8081\n", std::chrono::seconds(20)));
  // Without this reset the status 200 of the first instance would end the loop before it sent
  // anything.
  answer = {};
  for (int i = 0; i < 100 && answer.status == 0; ++i) {
    try {
      answer = testenv::Send(r, 8081, "127.0.0.3");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer.status, 200);

  // A setting that is no address stops start-up.
  env["LISTEN_ADDR"] = "localhost:80x";
  testenv::ServerProcess wrong;
  wrong.Start(env);
  // The process must end by itself with status 1, not fall back to a default address.
  EXPECT_EQ(wrong.WaitForExit(), 1);
  EXPECT_NE(wrong.Stderr().find("LISTEN_ADDR 设置无效:"), std::string::npos) << wrong.Stderr();
}

}  // namespace
