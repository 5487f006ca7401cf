/*
 * Exercises the event log mainly through the JSON text it produces. Record numbers an event, fills
 * in a missing time and keeps it; Json lists the kept events newest first, filtered by id and
 * channel. The log numbers events itself and drops the oldest beyond a count or a byte budget.
 * Once Follow has set a handler, Record passes events on instead of keeping them, and Adopt takes
 * in events that already carry the ids of a store.
 */
#include "fleet/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tessavi;

namespace {

// Builds a status change made by a user, with a fixed time so that the JSON can be compared as
// exact text. The id is left for Record or the test to set, and class and message stay unset,
// which the JSON shows as null.
fleet::Event operatorChange(std::int64_t channel, std::int64_t from, std::int64_t to) {
  fleet::Event e;
  e.time = 1765720800;
  e.type = "status_changed";
  e.channelId = channel;
  e.channelName = "ch-" + std::to_string(channel);
  e.oldStatus = from;
  e.newStatus = to;
  e.who = "operator";
  e.userId = 4;
  e.userName = "root";
  e.why = "PUT /api/channel/:id/status";
  return e;
}

TEST(EventJson, WritesEveryMemberInByteOrderWithNullWhereItDoesNotApply) {
  fleet::Event sweep;
  sweep.id = 12;
  sweep.time = 1765720800;
  sweep.type = "status_changed";
  sweep.channelId = 17;
  sweep.channelName = "openai-eu";
  sweep.oldStatus = 1;
  sweep.newStatus = 3;
  sweep.who = "sweep";
  sweep.why = "连续 3 次扫描测试失败";
  sweep.failureClass = "auth";
  sweep.message = "API 返回错误 (状态码: 401): <bad key>";
  EXPECT_EQ(fleet::EventJson(sweep),
            R"({"channel_id":17,"channel_name":"openai-eu","class":"auth","id":12,)"
            R"("message":"API 返回错误 (状态码: 401): \u003cbad key\u003e","new_status":3,)"
            R"("old_status":1,"time":1765720800,"type":"status_changed","user_id":null,)"
            R"("user_name":null,"who":"sweep","why":"连续 3 次扫描测试失败"})");

  fleet::Event valve;
  valve.id = 13;
  valve.time = 1765720801;
  valve.type = "valve_held";
  // A name without a channel id isn't written: both channel members come out as null.
  valve.channelName = "ignored without a channel";
  valve.who = "sweep";
  EXPECT_EQ(fleet::EventJson(valve),
            R"({"channel_id":null,"channel_name":null,"class":null,"id":13,"message":null,)"
            R"("new_status":null,"old_status":null,"time":1765720801,"type":"valve_held",)"
            R"("user_id":null,"user_name":null,"who":"sweep","why":null})");

  fleet::Event byHand = operatorChange(5, 1, 2);
  byHand.id = 14;
  EXPECT_EQ(fleet::EventJson(byHand),
            R"({"channel_id":5,"channel_name":"ch-5","class":null,"id":14,"message":null,)"
            R"("new_status":2,"old_status":1,"time":1765720800,"type":"status_changed",)"
            R"("user_id":4,"user_name":"root","who":"operator",)"
            R"("why":"PUT /api/channel/:id/status"})");
}

TEST(EventLog, GivesIncreasingIdsFromOneAndSetsTheTimeWhenMissing) {
  fleet::EventLog log;
  EXPECT_EQ(log.Json(0, std::nullopt), "[]");
  EXPECT_EQ(log.Record(operatorChange(1, 1, 2)), 1);
  fleet::Event untimed = operatorChange(2, 2, 1);
  // A time of 0 counts as missing, so Record has to put in the current time.
  untimed.time = 0;
  untimed.id = 99;  // Record decides the id
  EXPECT_EQ(log.Record(untimed), 2);
  std::int64_t told = 0;
  EXPECT_EQ(log.Record(operatorChange(1, 2, 1), [&](std::int64_t id) { told = id; }), 3);
  EXPECT_EQ(told, 3);  // at once, with the id it was given
  const std::string json = log.Json(2, std::nullopt);
  // The comma in the searched text ends the number, so that "id":3 can't match an id such as 30.
  EXPECT_NE(json.find(R"("id":3,)"), std::string::npos) << json;
  EXPECT_EQ(json.find(R"("id":2,)"), std::string::npos) << json;
  // Ids above 1 on channel 2 leave just the untimed event, so the first "time" in the text is its
  // own.
  const std::string second = log.Json(1, 2);
  const auto at = second.find(R"("time":)");
  ASSERT_NE(at, std::string::npos) << second;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The searched text "time": is 7 characters long, and stoll stops at the comma after the number.
  // The clock was read after Record, so the stored time can't be later than now; the lower bound
  // allows an hour.
  const std::int64_t time = std::stoll(second.substr(at + 7));
  EXPECT_LE(time, now);
  EXPECT_GT(time, now - 3600);
  EXPECT_NE(second.find(R"("id":2,)"), std::string::npos) << second;
}

TEST(EventLog, ListsNewestFirstFilteredBySinceAndChannel) {
  fleet::EventLog log;
  for (std::int64_t i = 1; i <= 6; ++i) {
    log.Record(operatorChange(i % 2 == 0 ? 20 : 30, 1, 2));
  }
  // Ids 1..6; channel 30 has 1, 3, 5 and channel 20 has 2, 4, 6.
  struct Case {
    std::int64_t since;
    std::optional<std::int64_t> channel;
    std::vector<std::int64_t> ids;
  };
  // The since value is exclusive: 4 gives 6 and 5. A negative one acts like 0, and an unknown
  // channel gives an empty list.
  const Case cases[] = {
      {0, std::nullopt, {6, 5, 4, 3, 2, 1}},
      {4, std::nullopt, {6, 5}},
      {6, std::nullopt, {}},
      {100, std::nullopt, {}},
      {0, 30, {5, 3, 1}},
      {3, 20, {6, 4}},
      {0, 99, {}},
      {-5, 20, {6, 4, 2}},
  };
  for (const Case& c : cases) {
    std::string expected = "[";
    for (std::int64_t id : c.ids) {
      // Rebuilds the recorded event from its id by the same even and odd rule as the loop above,
      // so both lists must agree byte for byte.
      fleet::Event e = operatorChange(id % 2 == 0 ? 20 : 30, 1, 2);
      e.id = id;
      // The text starts as "[", so a length above 1 means that an event is already there and a
      // comma is due.
      expected += (expected.size() > 1 ? "," : "") + fleet::EventJson(e);
    }
    expected += "]";
    EXPECT_EQ(log.Json(c.since, c.channel), expected)
        << "since " << c.since << " channel " << c.channel.value_or(0);
  }
}

TEST(EventLog, DropsTheOldestBeyondItsCount) {
  fleet::EventLog log(3);
  for (int i = 0; i < 5; ++i) {
    log.Record(operatorChange(7, 1, 2));
  }
  EXPECT_EQ(log.Size(), 3u);
  const std::string json = log.Json(0, std::nullopt);
  EXPECT_EQ(json.find(R"("id":2,)"), std::string::npos) << json;
  EXPECT_LT(json.find(R"("id":5,)"), json.find(R"("id":3,)")) << json;
  // Dropping events doesn't free their ids: after five events with three kept, the next one is 6.
  EXPECT_EQ(log.Record(operatorChange(7, 2, 1)), 6);
}

TEST(EventLog, DropsTheOldestBeyondItsBytesAndCutsLongTexts) {
  constexpr std::size_t kBudget = 64 * 1024;
  fleet::EventLog log(fleet::EventLog::kMostEvents, kBudget);
  // Even cut to 4096 bytes, 200 such messages come to 819200 bytes against a budget of 65536, so
  // old events have to go.
  for (int i = 0; i < 200; ++i) {
    fleet::Event e = operatorChange(i, 1, 3);
    e.who = "sweep";
    e.message = std::string(10'000, 'm');
    e.channelName = std::string(5'000, 'n');
    log.Record(e);
  }
  EXPECT_LE(log.Bytes(), kBudget);
  EXPECT_GT(log.Size(), 1u);
  EXPECT_LT(log.Size(), 200u);
  const std::string json = log.Json(199, std::nullopt);
  // The quotes on both sides make the length exact; a text cut later or earlier wouldn't match.
  EXPECT_NE(json.find('"' + std::string(4 * 1024, 'm') + '"'), std::string::npos);
  EXPECT_NE(json.find('"' + std::string(fleet::EventLog::kTextBytes, 'n') + '"'),
            std::string::npos);
  // The newest events are the ones kept.
  EXPECT_NE(json.find(R"("id":200,)"), std::string::npos);
  // Shows that the kept ids run without a gap up to 200. With 10 events kept, for instance, the
  // list of all must equal the list above 190.
  EXPECT_EQ(log.Json(0, std::nullopt),
            log.Json(200 - static_cast<std::int64_t>(log.Size()), std::nullopt));
}

TEST(EventLog, GivesEachOfManyConcurrentEventsItsOwnId) {
  fleet::EventLog log;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  {
    // The threads join when this block ends, so the ids can be read afterwards without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread fills its own vector, and ids has its full size beforehand, so the references
      // stay valid. The loop variable is captured by value because it changes while the threads
      // run.
      threads.emplace_back([&log, &mine = ids[t], t] {
        for (int i = 0; i < kEach; ++i) {
          mine.push_back(log.Record(operatorChange(t + 1, 1, 2)));
          if (i % 100 == 0) {
            // Reads now and then, so that listing runs alongside recording.
            static_cast<void>(log.Json(0, t + 1));
          }
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& mine : ids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // 2000 different ids with 1 as the lowest and 2000 as the highest leave no room for gaps or
  // duplicates. The size check also needs the default limits to hold all 2000 events.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(log.Size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(EventLog, FollowingAStoreHandsEventsOverAndKeepsOnlyWhatItAdopts) {
  fleet::EventLog log;
  std::vector<fleet::Event> handed;
  std::vector<fleet::EventLog::Numbered> numbered;
  log.Follow([&](fleet::Event e, fleet::EventLog::Numbered n) {
    handed.push_back(std::move(e));
    numbered.push_back(std::move(n));
  });

  fleet::Event change = operatorChange(3, 1, 2);
  change.why = std::string(5000, 'w');
  std::int64_t told = 0;
  // Record returns 0 here because the event has no id yet; the callback is handed on and not
  // called.
  EXPECT_EQ(log.Record(change, [&](std::int64_t id) { told = id; }), 0);
  ASSERT_EQ(handed.size(), 1u);
  // What to tell goes with the event, to be told the store's id.
  ASSERT_TRUE(numbered.at(0));
  numbered[0](41);
  EXPECT_EQ(told, 41);
  EXPECT_EQ(handed[0].id, 0);
  EXPECT_EQ(handed[0].why.size(), fleet::EventLog::kTextBytes);  // cut before it is written
  EXPECT_EQ(log.Json(0, std::nullopt), "[]");

  // The store's ids, in its order; what is not above the last one kept comes again and is
  // left out.
  auto withId = [](std::int64_t id, std::int64_t channel) {
    fleet::Event e = operatorChange(channel, 1, 2);
    e.id = id;
    return e;
  };
  log.Adopt({withId(5, 3), withId(9, 4)});
  log.Adopt({withId(9, 4), withId(12, 5)});
  EXPECT_EQ(log.Size(), 3u);
  const std::string all = log.Json(0, std::nullopt);
  EXPECT_LT(all.find(R"("id":12,)"), all.find(R"("id":9,)"));
  EXPECT_LT(all.find(R"("id":9,)"), all.find(R"("id":5,)"));
  const std::string since = log.Json(5, std::nullopt);
  EXPECT_EQ(since.find(R"("id":5,)"), std::string::npos) << since;
  EXPECT_NE(since.find(R"("id":9,)"), std::string::npos) << since;
  EXPECT_NE(log.Json(0, 4).find(R"("id":9,)"), std::string::npos);
  // Adopting must not pass events to the follower again, or they would go round in a circle.
  EXPECT_EQ(handed.size(), 1u);
}

}  // namespace
