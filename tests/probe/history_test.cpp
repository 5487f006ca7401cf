#include "probe/history.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace tessavi;

namespace {

probe::ProbeHistory::Entry entry(std::int64_t time, bool success, std::string message = "") {
  return {time, success, time % 1000, std::move(message),
          success ? probe::FailureClass::kOk : probe::FailureClass::kNetwork};
}

TEST(ProbeHistory, KeepsTheLastEntriesOfEachChannelOldestFirstAsJson) {
  probe::ProbeHistory history(3);
  EXPECT_EQ(history.Json(), "{}");
  for (int t = 1; t <= 5; ++t) {
    history.Record(7, entry(1000 + t, t % 2 == 0, t % 2 == 0 ? "" : "请求失败: <x>"));
  }
  history.Record(12, entry(2000, true));
  EXPECT_EQ(history.Json(),
            R"({"12":[[2000,1,0,"","ok","probe",null,null]],)"
            R"("7":[[1003,0,3,"请求失败: \u003cx\u003e","network","probe",null,null],)"
            R"([1004,1,4,"","ok","probe",null,null],)"
            R"([1005,0,5,"请求失败: \u003cx\u003e","network","probe",null,null]]})");
  EXPECT_EQ(history.Entries(), 4u);
}

TEST(ProbeHistory, EntriesCarryTheirClassKindAndMeasuredFigures) {
  probe::ProbeHistory history;
  probe::ProbeHistory::Entry speed{10, true, 2500, ""};
  speed.kind = probe::ProbeHistory::Kind::kSpeed;
  speed.ttftMs = 412;
  speed.tokensPerSecond = 57.25f;
  history.Record(3, speed);
  probe::ProbeHistory::Entry model{11, false, 80, "API 返回错误 (状态码: 404): x"};
  model.kind = probe::ProbeHistory::Kind::kModel;
  model.failureClass = probe::FailureClass::kModel;
  history.Record(3, model);
  EXPECT_EQ(history.Json(),
            R"({"3":[[10,1,2500,"","ok","speed",412,57.3],)"
            R"([11,0,80,"API 返回错误 (状态码: 404): x","model","model",null,null]]})");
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
  std::string last = R"([9,1,9,"","ok","probe",null,null]])";
  std::size_t count = 0;
  for (auto at = json.find(last); at != std::string::npos; at = json.find(last, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 50u) << json;
  EXPECT_EQ(history.Entries(), 50 * history.PerChannel());
}

TEST(ProbeHistory, HandsWhatItRecordsToItsObserverAndRestoresEntriesInTheirTimeOrderUnseen) {
  probe::ProbeHistory history(3);
  std::vector<std::pair<std::int64_t, std::string>> seen;
  history.SetObserver([&](std::int64_t channel, const probe::ProbeHistory::Entry& e) {
    seen.emplace_back(channel, e.message);
  });
  history.Record(4, entry(20, false, std::string(130, 'x')));
  history.Record(4, entry(40, true));
  // Recorded elsewhere: one between the two, one older than all, one as old as the newest.
  history.Restore(4, entry(30, true));
  history.Restore(4, entry(10, true));
  history.Restore(4, entry(40, false, "elsewhere"));
  // The observer saw what was recorded here, as kept (cut to 120 bytes), and nothing restored.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::int64_t, std::string>{4, std::string(120, 'x')}));
  EXPECT_EQ(seen[1].second, "");
  // Oldest first; the three newest of the five kept, an equal time after the one already there.
  EXPECT_EQ(history.Json(), R"({"4":[[30,1,30,"","ok","probe",null,null],)"
                            R"([40,1,40,"","ok","probe",null,null],)"
                            R"([40,0,40,"elsewhere","network","probe",null,null]]})");
  EXPECT_EQ(history.Entries(), 3u);
}

}  // namespace
