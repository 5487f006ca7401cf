/*
 * Checks the conversions between sweep and event state in memory and the rows kept for it. Sweep
 * rows become memories, two memories are compared to find what to write and what to clear, and one
 * memory goes to rows and back. An event makes a similar round trip through its record. The tests
 * share no state and can run in any order.
 */
#include "app/stored.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tessavi;

namespace {

fleet::SweepMemory memoryOf(std::vector<store::SweepCount> rows) {
  return ToSweepMemory(rows);
}

TEST(SweepMemoryDifference, WritesTheRowsThatChangedAndClearsThoseWithNothingLeft) {
  // Row values are channel, failures in a row, successes in a row, disabled mark. `changed` holds
  // whole new rows, not deltas: going from 2 failures to 3 expects {1, 3, 0, false}.
  struct Case {
    const char* what;
    std::vector<store::SweepCount> kept;
    std::vector<store::SweepCount> now;
    std::vector<store::SweepCount> changed;
    std::vector<std::int64_t> cleared;
  } cases[] = {
      {"nothing either side", {}, {}, {}, {}},
      {"the same", {{1, 2, 0, false}}, {{1, 2, 0, false}}, {}, {}},
      {"a count goes on", {{1, 2, 0, false}}, {{1, 3, 0, false}}, {{1, 3, 0, false}}, {}},
      {"a new channel", {}, {{4, 1, 0, false}}, {{4, 1, 0, false}}, {}},
      {"disabled: the count goes, the mark comes",
       {{1, 2, 0, false}},
       {{1, 0, 0, true}},
       {{1, 0, 0, true}},
       {}},
      {"enabled again: nothing left", {{2, 0, 1, true}}, {}, {}, {2}},
      {"several at once",
       {{1, 1, 0, false}, {2, 0, 1, true}, {3, 5, 0, false}},
       {{1, 2, 0, false}, {3, 5, 0, false}, {7, 0, 0, true}},
       {{1, 2, 0, false}, {7, 0, 0, true}},
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepMemoryChange change = SweepMemoryDifference(memoryOf(c.kept), memoryOf(c.now));
    // Vector equality also checks order, so rows must come by ascending channel: in the last case
    // 1, then 7, while the unchanged 3 is in neither list.
    EXPECT_EQ(change.changed, c.changed);
    EXPECT_EQ(change.cleared, c.cleared);
  }
}

TEST(SweepMemoryDifference, TheRowsOfAMemoryReadBackGiveTheSameMemory) {
  fleet::SweepMemory m;
  m.failuresInARow = {{1, 2}, {5, 1}};
  m.successesInARow = {{2, 1}};
  // Channel 2 also has a success count and must give one merged row; 9 has only the mark and still
  // needs a row.
  m.disabledHere = {2, 9};
  m.announced = {{5, "kept:gpt-4o-mini"}};  // stays in the process
  const auto rows = ToSweepCounts(m);
  EXPECT_EQ(rows, (std::vector<store::SweepCount>{
                      {1, 2, 0, false}, {2, 0, 1, true}, {5, 1, 0, false}, {9, 0, 0, true}}));
  fleet::SweepMemory back = ToSweepMemory(rows);
  EXPECT_EQ(back.failuresInARow, m.failuresInARow);
  EXPECT_EQ(back.successesInARow, m.successesInARow);
  EXPECT_EQ(back.disabledHere, m.disabledHere);
  EXPECT_TRUE(back.announced.empty());
}

TEST(StoredEvent, AnEventComesBackAsItWasRecorded) {
  fleet::Event e;
  e.id = 41;
  e.time = 1765720800;
  e.type = "status_changed";
  e.channelId = 5;
  e.channelName = "claude-us";
  e.oldStatus = 1;
  e.newStatus = 2;
  e.who = "operator";
  e.userId = 7;
  e.userName = "Ops-Lead";
  e.why = "PUT /api/channel/:id/status";
  e.failureClass = "auth";
  e.message = "API 返回错误";
  // Compares the JSON texts, so a field that EventJson leaves out would not be checked here.
  EXPECT_EQ(fleet::EventJson(ToEvent(ToEventRecord(e))), fleet::EventJson(e));
}

}  // namespace
