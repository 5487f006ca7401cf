// The event log against the real binary and a private MariaDB: operators' status changes through
// both status routes, as GET /api/events lists them and as the webhook receives them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_upstream.h"
#include "test_env.h"
#include "test_text.h"

namespace {

using testenv::HttpResponse;

// The time of each event, which the test does not control, as "T".
std::string withoutTimes(std::string json) {
  // The key stays in the text, so the search must resume one character past its start; resuming at
  // the same place would find it forever. For example, "time":1700,"type" becomes "time":T,"type".
  const std::string key = R"("time":)";
  for (auto at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const auto digits = at + key.size();
    // When the digits run to the end of the text this is npos, and replace() then stops at the
    // end. A value that isn't a number, such as null, isn't hidden: T is put in front of it and
    // the comparison fails.
    const auto end = json.find_first_not_of("0123456789", digits);
    json.replace(digits, end - digits, "T");
  }
  return json;
}

// The number after `key` in `json` ("" when there is none).
std::string numberAfter(const std::string& json, const std::string& key) {
  const auto at = json.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const auto digits = at + key.size();
  // With the key "event_id": the text "event_id":4,"id":1 gives "4". A key followed by anything
  // but a digit also gives "".
  return json.substr(digits, json.find_first_not_of("0123456789", digits) - digits);
}

// A private MariaDB with three channels and the account "Ops-Lead", and the service started on
// it with `extra` settings; the operator signs in as "ops-lead" (the database matches the name
// without regard to case, so the session holds the name as typed and the account its own).
class Service {
 public:
  // The order matters: the rows must exist before the sign-in, and the sign-in needs a listening
  // server. Checks here are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor doesn't allow.
  explicit Service(const std::map<std::string, std::string>& extra) {
    db_.Start();
    // Channel 3 starts at status 3 and the others at 1, so the old_status of an event shows that
    // it was read from the row.
    db_.Exec(
        "INSERT INTO channels (id, type, `key`, name, status) VALUES"
        " (1, 1, 'sk-1', 'openai-eu', 1), (2, 1, 'sk-2', 'claude-us', 1),"
        " (3, 1, 'sk-3', 'gemini', 3)");
    db_.Exec("INSERT INTO users (id, username, password, role, status) VALUES (7, 'Ops-Lead', '" +
             testenv::BcryptHash("operator-pw") + "', 100, 1)");
    auto env = db_.ServiceEnv();
    // insert() keeps entries that are already there, so `extra` can add settings but not replace
    // those of ServiceEnv().
    env.insert(extra.begin(), extra.end());
    server_.Start(env);
    EXPECT_TRUE(server_.WaitUntilListening()) << server_.Stderr();
    auto signedIn = testenv::Request("POST", "/api/login",
                                     R"({"username":"ops-lead","password":"operator-pw"})");
    EXPECT_NE(signedIn.body.find(R"("username":"ops-lead")"), std::string::npos) << signedIn.body;
    cookie_ = "channel_session=" + testenv::CookieValue(signedIn, "channel_session").value_or("");
  }

  HttpResponse Put(const std::string& target, const std::string& body) const {
    return testenv::Request("PUT", target, body, {{"Cookie", cookie_}});
  }
  HttpResponse Events(const std::string& query = "") const {
    return testenv::Get("/api/events" + query, {{"Cookie", cookie_}});
  }
  const testenv::ServerProcess& Server() const { return server_; }

 private:
  // Declared before server_, so it is destroyed after it: the service never outlives its database
  // object.
  testenv::PrivateMariaDb db_;
  testenv::ServerProcess server_;
  std::string cookie_;
};

// Expected events are written as withoutTimes() leaves them. Their ids count from 1 in a fresh
// database, so they fix the order of the changes made in the test.
constexpr const char* kDisabledTwo =
    R"({"channel_id":2,"channel_name":"claude-us","class":null,"id":1,"message":null,)"
    R"("new_status":2,"old_status":1,"time":T,"type":"status_changed","user_id":7,)"
    R"("user_name":"Ops-Lead","who":"operator","why":"PUT /api/channel/:id/status"})";
constexpr const char* kEnabledThree =
    R"({"channel_id":3,"channel_name":"gemini","class":null,"id":2,"message":null,)"
    R"("new_status":1,"old_status":3,"time":T,"type":"status_changed","user_id":7,)"
    R"("user_name":"Ops-Lead","who":"operator","why":"PUT /api/channel/:id/status"})";
// The bulk route reads no row's name or status: those are null.
constexpr const char* kBulkOne =
    R"({"channel_id":1,"channel_name":null,"class":null,"id":4,"message":null,)"
    R"("new_status":2,"old_status":null,"time":T,"type":"status_changed","user_id":7,)"
    R"("user_name":"Ops-Lead","who":"operator","why":"PUT /api/channels/status"})";
// The bulk request names the ids as [2,1], and events are numbered in that order: channel 2 gets
// event 3 and channel 1 gets event 4.
constexpr const char* kBulkTwo =
    R"({"channel_id":2,"channel_name":null,"class":null,"id":3,"message":null,)"
    R"("new_status":2,"old_status":null,"time":T,"type":"status_changed","user_id":7,)"
    R"("user_name":"Ops-Lead","who":"operator","why":"PUT /api/channels/status"})";

// Builds the whole answer of the list from events in the order given. With none it is
// {"data":[],"success":true}.
std::string data(std::initializer_list<const char*> events) {
  std::string out = R"({"data":[)";
  for (const char* e : events) {
    // Only before the first event does the text end in '[', so each later one gets a comma in
    // front.
    out += (out.back() == '[' ? "" : ",") + std::string(e);
  }
  return out + R"(],"success":true})";
}

TEST(OperatorEvents, EachStatusRouteRecordsWhoChangedWhatAndTheWebhookHearsOfIt) {
  testenv::FakeUpstream hook;
  // The hook comes first because its address goes into the settings; it also outlives the service.
  Service service(
      {{"WEBHOOK_URL", hook.BaseUrl() + "/notices"}, {"WEBHOOK_OPERATOR_CHANGES", "on"}});
  // The sign-in made by the constructor leaves no event.
  EXPECT_EQ(service.Events().body, R"({"data":[],"success":true})");

  // The routes answer exactly as they always have; the events are recorded beside them.
  EXPECT_EQ(service.Put("/api/channel/2/status", R"({"status":2})").body,
            R"({"message":"渠道已禁用","success":true})");
  EXPECT_EQ(service.Put("/api/channel/3/status", R"({"status":1})").body,
            R"({"message":"渠道已启用","success":true})");
  EXPECT_EQ(service.Put("/api/channels/status", R"({"ids":[2,1],"status":2})").body,
            R"({"data":{"count":2},"message":"已禁用 2 个渠道","success":true})");
  // Failed changes are not events.
  EXPECT_EQ(service.Put("/api/channel/99/status", R"({"status":2})").body,
            testenv::ApiFailure("渠道不存在"));
  // Channel 1 exists, yet the unknown 99 fails the whole request: the lists below hold no fifth
  // event for channel 1.
  EXPECT_EQ(service.Put("/api/channels/status", R"({"ids":[1,99],"status":1})").body,
            testenv::ApiFailure("渠道不存在: 99"));

  struct Case {
    std::string query;
    std::string answer;
  };
  // Answers run from newest to oldest. `since` is exclusive: 2 leaves events 4 and 3, and 4 leaves
  // none. Both filters apply together, an empty value counts as no filter, and an unknown channel
  // gives an empty list. `since` accepts 0 but `channel` does not; the last value is too large for
  // 64 bits.
  const Case cases[] = {
      {"", data({kBulkOne, kBulkTwo, kEnabledThree, kDisabledTwo})},
      {"?since=0", data({kBulkOne, kBulkTwo, kEnabledThree, kDisabledTwo})},
      {"?since=2", data({kBulkOne, kBulkTwo})},
      {"?since=4", data({})},
      {"?channel=2", data({kBulkTwo, kDisabledTwo})},
      {"?since=1&channel=2", data({kBulkTwo})},
      {"?channel=3", data({kEnabledThree})},
      {"?channel=99", data({})},
      {"?since=&channel=", data({kBulkOne, kBulkTwo, kEnabledThree, kDisabledTwo})},
      {"?since=abc", testenv::ApiFailure("无效的参数")},
      {"?since=-1", testenv::ApiFailure("无效的参数")},
      {"?since=1.5", testenv::ApiFailure("无效的参数")},
      {"?channel=0", testenv::ApiFailure("无效的参数")},
      {"?channel=-2", testenv::ApiFailure("无效的参数")},
      {"?channel=99999999999999999999", testenv::ApiFailure("无效的参数")},
  };
  for (const Case& c : cases) {
    auto r = service.Events(c.query);
    // Refused parameters also answer 200; only the body tells of the failure.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.query;
    EXPECT_EQ(withoutTimes(r.body), c.answer) << c.query;
  }

  // One notice per event, with the sweeper's members and the event's own.
  ASSERT_TRUE(hook.WaitForRequests(4)) << service.Server().Stderr();
  // Keyed by event id, so the checks don't depend on the order in which the notices arrive.
  std::map<std::string, std::string> byEvent;
  for (const auto& notice : hook.Requests()) {
    EXPECT_EQ(notice.method, "POST");
    EXPECT_EQ(notice.target, "/notices");
    const std::string body = withoutTimes(notice.body);
    const std::string id = numberAfter(body, R"("event_id":)");
    ASSERT_NE(id, "") << body;
    byEvent[id] = body;
  }
  // A notice sent twice would overwrite its own entry and leave fewer than four.
  ASSERT_EQ(byEvent.size(), 4u);
  // In a notice "id" is the channel and "event_id" the event, whereas in the list "id" is the
  // event. The message is "" here and null there.
  EXPECT_EQ(byEvent["1"],
            R"({"class":null,"event":"channel_disabled","event_id":1,"id":2,"message":"",)"
            R"("name":"claude-us","new_status":2,"old_status":1,"time":T,)"
            R"("type":"status_changed","user_id":7,"user_name":"Ops-Lead","who":"operator",)"
            R"("why":"PUT /api/channel/:id/status"})");
  EXPECT_NE(byEvent["2"].find(R"("event":"channel_enabled","event_id":2,"id":3,)"),
            std::string::npos)
      << byEvent["2"];
  EXPECT_NE(byEvent["4"].find(R"("event":"channel_disabled","event_id":4,"id":1,)"),
            std::string::npos)
      << byEvent["4"];
  EXPECT_NE(byEvent["4"].find(R"("why":"PUT /api/channels/status")"), std::string::npos)
      << byEvent["4"];
}

TEST(OperatorEvents, AreRecordedButNotPostedUnlessTheSettingIsOn) {
  testenv::FakeUpstream hook;
  Service service({{"WEBHOOK_URL", hook.BaseUrl() + "/notices"}});
  EXPECT_EQ(service.Put("/api/channel/1/status", R"({"status":2})").body,
            R"({"message":"渠道已禁用","success":true})");
  // The address alone doesn't turn the notices on, but the event is recorded all the same.
  EXPECT_NE(service.Events().body.find(R"("channel_id":1,"channel_name":"openai-eu",)"),
            std::string::npos);
  // Nothing arrives (a slow machine could only make this pass wrongly, never fail wrongly).
  EXPECT_FALSE(hook.WaitForRequests(1, std::chrono::seconds(2)));
}

TEST(OperatorEvents, TheListIsBehindTheGateAndAnInvalidSettingStopsStartUp) {
  testenv::PrivateMariaDb db;
  db.Start();
  {
    // The inner scope ends this server before a second one starts with the same settings.
    testenv::ServerProcess server;
    server.Start(db.ServiceEnv());
    ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
    // Sent without a cookie, so it is redirected to the sign-in page instead of getting the list.
    auto r = testenv::Get("/api/events");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/login");
  }
  auto env = db.ServiceEnv();
  env["WEBHOOK_OPERATOR_CHANGES"] = "yes";
  testenv::ServerProcess refused;
  refused.Start(env);
  // The process must end by itself with status 1, and its error output must name the setting and
  // quote the value.
  EXPECT_EQ(refused.WaitForExit(), 1);
  EXPECT_NE(refused.Stderr().find("WEBHOOK_OPERATOR_CHANGES 设置无效:\"yes\" 不是 on 或 off"),
            std::string::npos)
      << refused.Stderr();
}

}  // namespace
