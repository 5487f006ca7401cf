// The store in-process against a private MariaDB: what one instance writes another reads back
// as it was recorded, at its start and while it follows; revocations likewise; the tables'
// version; the sweeps' maintenance pause; the windows' summaries behind Sum.

#include "store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "in_process_db.h"
#include "store/schema.h"

using namespace tessavi;
using namespace std::chrono_literals;

namespace {

// Unix seconds given to Start in place of the clock, so ages and expiries are fixed: a revocation
// that expires at kNow - 1 is already over when a store starts.
constexpr std::int64_t kNow = 1'800'000'000;

// What a store's listener was handed, from the store's threads.
struct Seen {
  // Guards the vectors below: the store's threads append to them while the test reads.
  std::mutex mutex;
  std::vector<store::Record> results;
  std::vector<store::Revocation> revocations;
  std::vector<store::EventRecord> events;

  // The callbacks hold `this`, so a Seen must stay where it is for as long as a store may call
  // them. Each one appends, so a vector keeps the order in which the store delivered.
  store::Store::Listener Listener() {
    return {[this](std::vector<store::Record> r) {
              std::lock_guard lock(mutex);
              results.insert(results.end(), r.begin(), r.end());
            },
            [this](std::vector<store::Revocation> r) {
              std::lock_guard lock(mutex);
              revocations.insert(revocations.end(), r.begin(), r.end());
            },
            {},
            [this](std::vector<store::EventRecord> e) {
              std::lock_guard lock(mutex);
              events.insert(events.end(), e.begin(), e.end());
            }};
  }
  // Gives a copy, so the test can walk it without the lock while more may arrive.
  std::vector<store::EventRecord> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Takes the lock itself, so calling it while already holding `mutex` would deadlock; the tests
  // lock only once their waiting is done.
  std::size_t Results() {
    std::lock_guard lock(mutex);
    return results.size();
  }
  std::size_t Revocations() {
    std::lock_guard lock(mutex);
    return revocations.size();
  }
};

// The tests share one server and one migrated database. SetUp empties the tables that Start reads
// from, but not the two rollup tables, so a test that counts rollups has to clear those itself.
class StoreTest : public ::testing::Test {
 protected:
  // Runs once, before the first test, and checks the migration on the way: an empty database goes
  // from version 0 to kSchemaVersion, and a second run starts and ends at kSchemaVersion.
  static void SetUpTestSuite() {
    server_ = new testenv::PrivateMariaDb;
    server_->Start("relay");
    server_->Exec("CREATE DATABASE st; GRANT ALL ON st.* TO 'tessavi'@'127.0.0.1';");
    auto c = sql::Connection::Open(options());
    ASSERT_TRUE(c) << c.error().text;
    auto first = store::Migrate(**c);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->from, 0);
    EXPECT_EQ(first->to, store::kSchemaVersion);
    auto again = store::Migrate(**c);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->from, store::kSchemaVersion);
    EXPECT_EQ(again->to, store::kSchemaVersion);
    // Checked with the service's own account, which holds the GRANT given above.
    EXPECT_TRUE(store::MissingRights(**c).empty());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->Exec(
        "DELETE FROM st.probe_results; DELETE FROM st.revocations; DELETE FROM st.events; "
        "DELETE FROM st.sweep_memory; DELETE FROM st.sweep_pause");
  }

  // The service's connection settings pointed at the test's database; the migration and every
  // store here connect with them.
  static sql::Options options() {
    sql::Options o = testenv::ServiceOptions(*server_, -1);
    o.database = "st";
    return o;
  }
  // A store started like the service's, on a quick schedule.
  static std::unique_ptr<store::Store> started(Seen& seen, std::size_t perChannel = 60) {
    store::Store::Options o;
    // Bounds how many results per channel a store reads at its start.
    o.perChannel = perChannel;
    o.flushEvery = 50ms;
    // The tests that sleep 300 ms to see that nothing comes twice count on this: it leaves room
    // for about three readings.
    o.followEvery = 100ms;
    auto opened = store::Store::Open(options(), o);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return. Callers test the pointer for null instead.
    EXPECT_TRUE(opened) << opened.error().text;
    if (!opened) {
      return nullptr;
    }
    // What the tables already hold reaches the listener before Start returns; the tests check it
    // right afterwards without waiting.
    auto loaded = (*opened)->Start(seen.Listener(), kNow);
    EXPECT_TRUE(loaded) << loaded.error().text;
    return std::move(*opened);
  }
  // Created by SetUpTestSuite and deleted by TearDownTestSuite; static because those two run
  // without a fixture object.
  static inline testenv::PrivateMariaDb* server_ = nullptr;
};

// A result with every measurement set, the counterpart of failed().
store::Record measured() {
  store::Record r;
  r.channelId = 7;
  r.time = kNow - 5;
  r.kind = "speed";
  r.className = "ok";
  r.ok = true;
  r.milliseconds = 2500;
  r.ttftMs = 412;
  r.tokensPerSecond = 57.25F;  // kept as the history shows it: 57.3
  return r;
}

// Leaves ok, ttftMs and tokensPerSecond at their defaults, so the reader can check that "not
// measured" survives the table. The message is 120 bytes: 17 from the literal, the last of them a
// NUL, and 103 times 'm'. The explicit length is needed because a plain literal would end at that
// NUL.
store::Record failed() {
  store::Record r;
  r.channelId = 8;
  r.time = kNow - 3;
  r.kind = "probe";
  r.className = "network";
  r.milliseconds = 30001;
  // Bytes as the history cut them, not all of them UTF-8.
  r.message = std::string("请求失败: \xff\xfe\0x", 17) + std::string(103, 'm');
  return r;
}

TEST_F(StoreTest, WhatOneWritesAnotherReadsBackAsRecordedAtItsStartAndWhileItFollows) {
  Seen firstSeen;
  auto first = started(firstSeen);
  ASSERT_TRUE(first);
  first->Add(measured());
  first->Add(failed());
  // Add returns before the row is written, so the test waits for the counter; a second store
  // started earlier could miss a row.
  ASSERT_TRUE(testenv::Eventually([&] { return first->Stats().written == 2; }, 20s));

  Seen secondSeen;
  auto second = started(secondSeen);
  ASSERT_TRUE(second);
  ASSERT_EQ(secondSeen.Results(), 2u);
  {
    std::lock_guard lock(secondSeen.mutex);
    // The results come in the order they were added, which is also the order of their times, kNow
    // - 5 before kNow - 3.
    const store::Record& m = secondSeen.results[0];
    EXPECT_EQ(m.channelId, 7);
    EXPECT_EQ(m.time, kNow - 5);
    EXPECT_EQ(m.kind, "speed");
    EXPECT_EQ(m.className, "ok");
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.milliseconds, 2500);
    EXPECT_EQ(m.ttftMs, 412);
    // Written as 57.25 and read back rounded to one decimal.
    EXPECT_FLOAT_EQ(m.tokensPerSecond, 57.3F);
    EXPECT_EQ(m.message, "");
    const store::Record& f = secondSeen.results[1];
    EXPECT_EQ(f.channelId, 8);
    EXPECT_EQ(f.className, "network");
    EXPECT_FALSE(f.ok);
    // failed() set neither measurement: the time to the first token reads back as -1 and the speed
    // as a negative number, so neither can be taken for a measured zero.
    EXPECT_EQ(f.ttftMs, -1);
    EXPECT_LT(f.tokensPerSecond, 0);
    // Compares the whole string, including the NUL and the bytes that are not UTF-8.
    EXPECT_EQ(f.message, failed().message);
  }

  // Written after the second started: it follows, and neither gets back its own.
  store::Record later = failed();
  // A channel of its own, so the row that arrives by following can be told from the two read at
  // the start.
  later.channelId = 9;
  first->Add(later);
  EXPECT_TRUE(testenv::Eventually([&] { return secondSeen.Results() == 3; }, 20s));
  std::this_thread::sleep_for(300ms);  // a few of the first's readings
  // The first store started on empty tables and wrote all three rows itself, so its listener has
  // nothing to receive.
  EXPECT_EQ(firstSeen.Results(), 0u);
  EXPECT_EQ(secondSeen.Results(), 3u);
  // Declared last and so released first, before the stores above are destroyed.
  std::lock_guard lock(secondSeen.mutex);
  EXPECT_EQ(secondSeen.results[2].channelId, 9);
}

TEST_F(StoreTest, AtItsStartAStoreReadsTheNewestResultsOfEachChannelUpToItsBound) {
  Seen writerSeen;
  auto writer = started(writerSeen);
  ASSERT_TRUE(writer);
  // Eight results at kNow to kNow + 7; with a bound of 5 the reader should drop the three oldest
  // and begin at kNow + 3.
  for (int i = 0; i < 8; ++i) {
    store::Record r = failed();
    r.channelId = 1;
    r.time = kNow + i;
    writer->Add(r);
  }
  // A single result on another channel shows that the bound counts per channel: channel 1 using up
  // its five must not push this one out.
  writer->Add(measured());
  ASSERT_TRUE(testenv::Eventually([&] { return writer->Stats().written == 9; }, 20s));

  Seen seen;
  auto reader = started(seen, 5);
  ASSERT_TRUE(reader);
  std::lock_guard lock(seen.mutex);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& r : seen.results) {
    got.emplace_back(r.channelId, r.time);
  }
  // The order is part of the check: by channel, and oldest first within one. Channel 7 comes last
  // although its result is the oldest of all.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, kNow + 3},
                                                                     {1, kNow + 4},
                                                                     {1, kNow + 5},
                                                                     {1, kNow + 6},
                                                                     {1, kNow + 7},
                                                                     {7, kNow - 5}}));
}

TEST_F(StoreTest, RevocationsAreSharedOnceAndThoseExpiredAreNotReadAtTheStart) {
  Seen firstSeen;
  auto first = started(firstSeen);
  ASSERT_TRUE(first);
  // Signature ids are bytes; some are zero.
  const std::string id("\0\x01\xff\x7f revoked-id-\0", 16);
  // The revocation is in the table once the awaited call has succeeded, which the row count below
  // relies on.
  Status stored = testenv::Await(first->Revoke(store::Revocation{id, kNow - 10, kNow + 100}));
  ASSERT_TRUE(stored) << stored.error().text;
  // Signed out twice (on two instances) it is still one revocation.
  stored = testenv::Await(first->Revoke(store::Revocation{id, kNow - 10, kNow + 100}));
  ASSERT_TRUE(stored) << stored.error().text;
  // Expired one second before the kNow that the second store starts with.
  stored = testenv::Await(first->Revoke(store::Revocation{"expired-one", kNow - 100, kNow - 1}));
  ASSERT_TRUE(stored) << stored.error().text;
  // The repeated id takes one row and the expired one another: the expired revocation is stored,
  // so its absence below comes from the reading.
  EXPECT_EQ(server_->Scalar("SELECT COUNT(*) FROM st.revocations"), "2");

  Seen secondSeen;
  auto second = started(secondSeen);
  ASSERT_TRUE(second);
  {
    std::lock_guard lock(secondSeen.mutex);
    ASSERT_EQ(secondSeen.revocations.size(), 1u);
    // Compares all 16 bytes; an id cut at its leading zero byte would fail here.
    EXPECT_EQ(secondSeen.revocations[0].id, id);
    EXPECT_EQ(secondSeen.revocations[0].issued, kNow - 10);
    EXPECT_EQ(secondSeen.revocations[0].expires, kNow + 100);
  }
  // Written after the second store started, so only following can bring its count from 1 to 2.
  stored = testenv::Await(first->Revoke(store::Revocation{"later-one", kNow, kNow + 100}));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_TRUE(testenv::Eventually([&] { return secondSeen.Revocations() == 2; }, 20s));
}

// An event with all its texts set except the user's: userId and userName stay at their defaults,
// which the test checks as 0 and empty. The channel number goes into the name, so events can be
// told apart.
store::EventRecord change(std::int64_t channel, std::string message = "") {
  store::EventRecord e;
  e.time = kNow - 2;
  e.type = "status_changed";
  e.channelId = channel;
  e.channelName = "名字-" + std::to_string(channel);
  e.oldStatus = 1;
  e.newStatus = 3;
  e.who = "sweep";
  e.why = "连续 3 次扫描测试失败";
  e.failureClass = "upstream";
  e.message = std::move(message);
  return e;
}

TEST_F(StoreTest, EventsComeBackToEveryStoreInTheOrderOfOneSequenceOfIds) {
  Seen firstSeen;
  auto first = started(firstSeen);
  ASSERT_TRUE(first);
  Seen secondSeen;
  auto second = started(secondSeen);
  ASSERT_TRUE(second);

  // Each store's own events come back to it too, with the ids they got; the writer tells each
  // event's id (by channel here) once it is written.
  std::mutex toldMutex;
  // The id reported for each channel's event, guarded by toldMutex because the callbacks do not
  // run on the test's thread.
  std::map<std::int64_t, std::int64_t> told;
  // Makes the callback for one event. The channel is captured by value because the parameter is
  // gone by the time the callback runs; the map and its mutex are captured by reference.
  auto tell = [&](std::int64_t channel) {
    return [&, channel](std::int64_t id) {
      std::lock_guard lock(toldMutex);
      told[channel] = id;
    };
  };
  // The long message checks that 4096 bytes come back whole. The events are spread over both
  // stores so that the ids have to come from one shared sequence.
  first->AddEvent(change(1, std::string(4096, 'x')), tell(1));
  second->AddEvent(change(2), tell(2));
  first->AddEvent(change(3), tell(3));
  for (Seen* seen : {&firstSeen, &secondSeen}) {
    EXPECT_TRUE(testenv::Eventually([&] { return seen->Events().size() == 3; }, 20s));
  }
  // Waited for separately: both listeners having three events does not say that the writers'
  // callbacks have run.
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        std::lock_guard lock(toldMutex);
        return told.size() == 3;
      },
      20s));
  std::this_thread::sleep_for(300ms);  // a few more readings: none comes twice
  const auto one = firstSeen.Events();
  const auto other = secondSeen.Events();
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(other.size(), 3u);
  // Both stores must have delivered the same ids in the same order, strictly rising from above 0,
  // and each id must be the one its writer was told.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(one[i].id, other[i].id);
    EXPECT_EQ(one[i].channelId, other[i].channelId);
    EXPECT_GT(one[i].id, i == 0 ? 0 : one[i - 1].id);
    std::lock_guard lock(toldMutex);
    EXPECT_EQ(told[one[i].channelId], one[i].id);
  }
  // Counts only what a store wrote itself, not what it received by following.
  EXPECT_EQ(first->Stats().eventsWritten, 2u);
  EXPECT_EQ(second->Stats().eventsWritten, 1u);
  // The first store added channel 1 before channel 3, so channel 1's event can only be preceded by
  // the second store's: it stands at index 0 or 1.
  const store::EventRecord& e = one[0].channelId == 1 ? one[0] : one[1];
  EXPECT_EQ(e.channelName, "名字-1");
  EXPECT_EQ(e.oldStatus, 1);
  EXPECT_EQ(e.newStatus, 3);
  EXPECT_EQ(e.who, "sweep");
  EXPECT_EQ(e.why, "连续 3 次扫描测试失败");
  EXPECT_EQ(e.failureClass, "upstream");
  EXPECT_EQ(e.message, std::string(4096, 'x'));
  EXPECT_EQ(e.userId, 0);
  EXPECT_EQ(e.userName, "");

  // A store started later reads them at its start, in the same order.
  Seen thirdSeen;
  auto third = started(thirdSeen);
  ASSERT_TRUE(third);
  // Read without waiting: events already in the table arrive during Start.
  const auto read = thirdSeen.Events();
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].id, one[i].id);
  }
}

TEST_F(StoreTest, TheSweepsMemoryIsReplacedAndClearedRowByRow) {
  Seen seen;
  auto s = started(seen);
  ASSERT_TRUE(s);
  auto read = testenv::Await(s->ReadSweepMemory());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(read->empty());

  // The first member is the channel, which the sort and the clearing below go by.
  std::vector<store::SweepCount> first{{1, 2, 0, false}, {2, 0, 1, true}, {3, 1, 0, false}};
  // The first argument holds the rows to write, the second the channels whose rows are to go.
  ASSERT_TRUE(testenv::Await(s->WriteSweepMemory(first, {})));
  // Channel 1 counts on, 2 is cleared, 3 stays as it was, 4 is new.
  std::vector<store::SweepCount> changed{{1, 3, 0, false}, {4, 0, 0, true}};
  std::vector<std::int64_t> cleared{2};
  ASSERT_TRUE(testenv::Await(s->WriteSweepMemory(changed, cleared)));
  read = testenv::Await(s->ReadSweepMemory());
  ASSERT_TRUE(read) << read.error().text;
  std::vector<store::SweepCount> rows = *read;
  // Sorted here so that the comparison does not depend on the order the rows are read in.
  std::ranges::sort(rows, {}, &store::SweepCount::channelId);
  // Channel 3 was in neither list of the second call and has to survive it unchanged, so a write
  // touches only the rows it names.
  EXPECT_EQ(rows,
            (std::vector<store::SweepCount>{{1, 3, 0, false}, {3, 1, 0, false}, {4, 0, 0, true}}));
}

TEST_F(StoreTest, APauseIsSeenByEveryStoreAndEndingItTellsWhetherOneWasInEffect) {
  Seen firstSeen, secondSeen;
  auto first = started(firstSeen);
  auto second = started(secondSeen);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->LastPause(), std::nullopt);

  const store::Pause pause{kNow + 600, kNow, 7, "夜班 operator"};
  Status stored = testenv::Await(first->WritePause(pause));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(first->LastPause(), pause);  // at once where it was written
  // The second store learns of the pause only by following, hence the wait.
  EXPECT_TRUE(testenv::Eventually([&] { return second->LastPause() == pause; }, 20s));

  // Replaced, then ended on the other store: it was in effect at kNow.
  const store::Pause longer{kNow + 3600, kNow + 1, 8, "second"};
  ASSERT_TRUE(testenv::Await(first->WritePause(longer)));
  // A new pause replaces the one before, so the table never holds more than one row here.
  EXPECT_EQ(server_->Scalar("SELECT COUNT(*) FROM st.sweep_pause"), "1");
  auto ended = testenv::Await(second->EndPause(kNow));
  ASSERT_TRUE(ended) << ended.error().text;
  // Nothing waited for the second store to follow to `longer`, so the pause it reports has to come
  // from the table and not from what it last read.
  EXPECT_EQ(*ended, longer);
  EXPECT_EQ(second->LastPause(), std::nullopt);
  EXPECT_TRUE(testenv::Eventually([&] { return first->LastPause() == std::nullopt; }, 20s));

  // Nothing to end, and a pause that ran out was not in effect any more.
  ended = testenv::Await(first->EndPause(kNow));
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, std::nullopt);
  ASSERT_TRUE(testenv::Await(first->WritePause(pause)));
  // At the very second of `until` the pause is already over, so ending it then reports none.
  ended = testenv::Await(first->EndPause(pause.until));
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, std::nullopt);
  // The row is removed even when the pause had run out and the answer was "none".
  EXPECT_EQ(server_->Scalar("SELECT COUNT(*) FROM st.sweep_pause"), "0");
}

// One batch whose rollup rows switch between the narrow upsert (no measurements) and the wide
// one, in key order, twice: every row gets its own counts and nothing else.
TEST_F(StoreTest, TheWriterRollsUpProbesAndMeasurementsOfOneBatchIntoTheirOwnRows) {
  // SetUp leaves the rollup tables alone; rows from another test would spoil the exact counts
  // below.
  server_->Exec("DELETE FROM st.rollup_hourly; DELETE FROM st.rollup_daily");
  // Opened by hand because started() sets no rollupAs.
  store::Store::Options o;
  o.flushEvery = 50ms;
  // Decides per result how it enters the rollups: speed tests as measurements, everything else as
  // counted probes.
  o.rollupAs = [](const store::Record& r) {
    return r.kind == "speed" ? store::RollupAs::kMeasured : store::RollupAs::kCounted;
  };
  auto opened = store::Store::Open(options(), o);
  ASSERT_TRUE(opened) << opened.error().text;
  store::Store& s = **opened;
  Seen seen;
  ASSERT_TRUE(s.Start(seen.Listener(), kNow));
  // Every result lies at kNow - 5, the same time measured() uses, so each channel has a single row
  // per table.
  auto probe = [](std::int64_t channel, bool ok, std::int64_t ms) {
    store::Record r;
    r.channelId = channel;
    r.time = kNow - 5;
    r.kind = "probe";
    r.className = ok ? "ok" : "upstream";
    r.ok = ok;
    r.milliseconds = ms;
    return r;
  };
  store::Record speed = measured();  // channel 7: 412 ms to the first token, 57.3 tokens/s
  // In key order the rows go narrow, wide, narrow: channel 6 has a probe, channel 7 a probe and a
  // measurement, channels 8 and 9 a probe each.
  for (const store::Record& r : {probe(6, true, 120), speed, probe(7, true, 600),
                                 probe(8, false, 50), probe(9, true, 20000)}) {
    s.Add(r);
  }
  ASSERT_TRUE(testenv::Eventually([&] { return s.Stats().written == 5; }, 20s));
  // The same counts are expected in both tables, as all the results fall in one hour and one day.
  for (const char* table : {"rollup_hourly", "rollup_daily"}) {
    SCOPED_TRACE(table);
    std::vector<std::string> rows;
    for (int channel : {6, 7, 8, 9}) {
      // One text per row: the columns expected to be hit, then the sum of the remaining buckets,
      // so that a count landing in the wrong bucket shows as a last number other than 0. A missing
      // row reads "none".
      rows.push_back(server_
                         ->Scalar(fmt::format(
                             "SELECT CONCAT_WS(' ', probes, failures, lat_1, lat_3, lat_7, ttft_2, "
                             "tps_4, lat_0 + lat_2 + lat_4 + lat_5 + lat_6 + lat_8 + ttft_0 + "
                             "ttft_1 + ttft_3 + tps_0 + tps_1 + tps_2 + tps_3 + tps_5) FROM st.{} "
                             "WHERE channel_id = {}",
                             table, channel))
                         .value_or("none"));
    }
    // Channel 7 has probes = 1 and lat_3 = 1 from its 600 ms probe, while its speed test adds only
    // ttft_2 and tps_4. Channel 8's failure counts in probes and failures but in no latency
    // bucket.
    EXPECT_EQ(rows, (std::vector<std::string>{"1 0 1 0 0 0 0 0", "1 0 0 1 0 1 1 0",
                                              "1 1 0 0 0 0 0 0", "1 0 0 0 1 0 0 0"}));
  }
}

// A window's summary stands in for its past periods once read, so a change made behind the
// store's back shows only at its next reading (an hour here); a result written into a past day,
// by this store or another one it follows, makes the answers whole again at once.
TEST_F(StoreTest, AWindowsSummaryGivesWayToResultsWrittenIntoItsPastPeriods) {
  server_->Exec("DELETE FROM st.rollup_hourly; DELETE FROM st.rollup_daily");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t today = store::DayOf(now);
  // Put in behind the stores' backs and before they open: 10 probes three days ago, within the
  // window that Sum is asked for.
  server_->Exec(
      fmt::format("INSERT INTO st.rollup_daily (channel_id, start, probes) VALUES (5, {}, 10)",
                  today - 3 * store::kDay));
  store::Store::Options o;
  o.flushEvery = 50ms;
  o.followEvery = 100ms;
  // Long enough that no scheduled reading renews the summary during the test; only the results
  // written below can make it give way.
  o.recentEvery = 1h;
  o.rollupAs = [](const store::Record&) { return store::RollupAs::kCounted; };
  Seen seen;
  Seen otherSeen;
  std::vector<std::unique_ptr<store::Store>> stores;
  for (Seen* listener : {&seen, &otherSeen}) {
    auto opened = store::Store::Open(options(), o);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE((*opened)->Start(listener->Listener(), now));
    stores.push_back(std::move(*opened));
  }
  store::Store& one = *stores[0];
  // Channel 5's probes over today and the 29 days before it, as the store answers; -1 when the
  // call fails or the channel is missing, which equals no real count.
  auto answered = [&] {
    auto sum = testenv::Await(one.Sum(/*hourly=*/false, today - 29 * store::kDay));
    EXPECT_TRUE(sum) << sum.error().text;
    return sum && sum->contains(5) ? sum->at(5).probes : -1;
  };
  // The same number straight from the table, the truth that the store's answer is compared with.
  auto stored = [&] {
    return std::stoll(
        server_->Scalar("SELECT SUM(probes) FROM st.rollup_daily WHERE channel_id = 5").value());
  };
  EXPECT_EQ(answered(), 10);
  // Adds one probe to each of the channel's rows at every poll until the answer falls behind. With
  // 10 probes the table goes to 11: a Sum that reads the table says 11, one that uses the summary
  // still says 10. It leaves the table ahead, so equality afterwards shows that the table was read
  // again.
  auto summaryInUse = [&] {
    return testenv::Eventually(
        [&] {
          server_->Exec("UPDATE st.rollup_daily SET probes = probes + 1 WHERE channel_id = 5");
          return answered() < stored();
        },
        20s);
  };
  store::Record late;
  late.channelId = 5;
  // One minute into the day two days ago: a past period, and another row than the one inserted
  // above.
  late.time = today - 2 * store::kDay + 60;
  late.kind = "probe";
  late.className = "ok";
  late.ok = true;
  late.milliseconds = 200;

  ASSERT_TRUE(summaryInUse());
  one.Add(late);
  ASSERT_TRUE(testenv::Eventually([&] { return one.Stats().written == 1; }, 20s));
  // No waiting here: once a store counts its own result as written, its answers must already
  // include it.
  EXPECT_EQ(answered(), stored());

  // The late result made the answers whole, so the summary has to be back in use before the second
  // half can show anything.
  ASSERT_TRUE(summaryInUse());
  stores[1]->Add(late);
  // This time the store learns of the result only by following the other one, so it is given time.
  EXPECT_TRUE(testenv::Eventually([&] { return answered() == stored(); }, 20s));
  // Only the other store's result reached this listener; its own was not handed back.
  EXPECT_EQ(seen.Results(), 1u);
}

}  // namespace
