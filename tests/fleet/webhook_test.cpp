/*
 * Pins down the JSON that fleet::StatusNotice makes of a fleet::Event. One test compares the whole
 * text for an operator's change and a sweep's, so a renamed, added or reordered member fails it;
 * the other feeds in very long texts and checks the size.
 */
#include "fleet/webhook.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

TEST(StatusNotice, KeepsTheSweepersMembersAndAddsTheEventsOwn) {
  fleet::Event change;
  change.id = 9;
  change.time = 1765720800;
  change.type = "status_changed";
  change.channelId = 17;
  change.channelName = "openai-eu";
  change.oldStatus = 1;
  change.newStatus = 2;
  change.who = "operator";
  change.userId = 3;
  change.userName = "ops<1>";
  change.why = "PUT /api/channels/status";
  EXPECT_EQ(fleet::StatusNotice("channel_disabled", change),
            R"({"class":null,"event":"channel_disabled","event_id":9,"id":17,"message":"",)"
            R"("name":"openai-eu","new_status":2,"old_status":1,"time":1765720800,)"
            R"("type":"status_changed","user_id":3,"user_name":"ops\u003c1\u003e",)"
            R"("who":"operator","why":"PUT /api/channels/status"})");

  fleet::Event sweep = change;
  sweep.who = "sweep";
  // Id 0 means no user: both user members become null, although userName still holds the copied
  // text.
  sweep.userId = 0;
  sweep.failureClass = "auth";
  sweep.message = "API 返回错误 (状态码: 401)";
  sweep.why = "连续 3 次扫描测试失败";
  sweep.newStatus = 3;
  EXPECT_EQ(fleet::StatusNotice("channel_disabled", sweep),
            R"({"class":"auth","event":"channel_disabled","event_id":9,"id":17,)"
            R"x("message":"API 返回错误 (状态码: 401)","name":"openai-eu","new_status":3,)x"
            R"("old_status":1,"time":1765720800,"type":"status_changed","user_id":null,)"
            R"("user_name":null,"who":"sweep","why":"连续 3 次扫描测试失败"})");
}

TEST(StatusNotice, StaysUnderTheBoundWhenEveryTextIsLongAndEscaped) {
  struct Case {
    const char* what;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"a long message", std::string(4096, '<'), "name"},
      {"long names and why", "", std::string(1024, '<')},
      {"everything long", std::string(4096, '\x01'), std::string(1024, '&')},
  };
  for (const Case& c : cases) {
    fleet::Event change;
    change.id = 1;
    change.type = "status_changed";
    change.channelId = 5;
    change.who = "operator";
    change.userId = 1;
    change.message = c.message;
    change.channelName = c.text;
    change.userName = c.text;
    change.why = c.text;
    const std::string json = fleet::StatusNotice("channel_enabled", change);
    EXPECT_LT(json.size(), fleet::Webhook::kBodyBound) << c.what;
    // However much text is shortened, the ids must come through whole and the object must still be
    // closed.
    EXPECT_NE(json.find(R"("event_id":1,"id":5,)"), std::string::npos) << c.what;
    EXPECT_EQ(json.back(), '}') << c.what;
  }
}

}  // namespace
