/*
 * Records probe results per channel and checks what the history keeps through its JSON, its entry
 * count and its byte count. The tests cover the limit per channel, the cut of long messages and
 * the shrinking of that limit under a memory budget.
 */
#include "probe/history.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

// The third field is derived from the time, so 1003 gives 3 and each entry can be recognised in
// the JSON.
probe::ProbeHistory::Entry entry(std::int64_t time, bool success, std::string message = "") {
  return {time, success, time % 1000, std::move(message)};
}

TEST(ProbeHistory, KeepsTheLastEntriesOfEachChannelOldestFirstAsJson) {
  probe::ProbeHistory history(3);
  EXPECT_EQ(history.Json(), "{}");
  for (int t = 1; t <= 5; ++t) {
    history.Record(7, entry(1000 + t, t % 2 == 0, t % 2 == 0 ? "" : "请求失败: <x>"));
  }
  history.Record(12, entry(2000, true));
  // Keys are ordered as text, which puts "12" before "7". Of times 1001 to 1005 only the last
  // three remain.
  EXPECT_EQ(history.Json(),
            R"({"12":[[2000,1,0,""]],"7":[[1003,0,3,"请求失败: \u003cx\u003e"],[1004,1,4,""],)"
            R"([1005,0,5,"请求失败: \u003cx\u003e"]]})");
  EXPECT_EQ(history.Entries(), 4u);
}

TEST(ProbeHistory, CutsMessagesAtACharacterWithin120Bytes) {
  probe::ProbeHistory history;
  // The first three-byte character would end at byte 122, so the cut falls back to 119.
  std::string message = std::string(119, 'a') + "中文";
  history.Record(1, entry(1, false, message));
  std::string json = history.Json();
  EXPECT_NE(json.find("\"" + std::string(119, 'a') + "\""), std::string::npos) << json;
}

TEST(ProbeHistory, KeepsFewerPerChannelWhenTheBudgetIsMet) {
  // A budget for about a hundred entries, and fifty channels of ten results each.
  probe::ProbeHistory history(60, 100 * 64);
  for (int channel = 1; channel <= 50; ++channel) {
    for (int t = 0; t < 10; ++t) {
      history.Record(channel, entry(t, true));
    }
  }
  EXPECT_LE(history.Bytes(), 100u * 64);
  EXPECT_LT(history.PerChannel(), 10u);
  EXPECT_GE(history.PerChannel(), 1u);
  // Every channel keeps the same number of its newest results.
  std::string json = history.Json();
  // The second closing bracket ends the channel's list, so this matches only where time 9 is the
  // last entry.
  std::string last = "[9,1,9,\"\"]]";
  std::size_t count = 0;
  for (auto at = json.find(last); at != std::string::npos; at = json.find(last, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 50u) << json;
  EXPECT_EQ(history.Entries(), 50 * history.PerChannel());
}

}  // namespace
