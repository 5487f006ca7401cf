/*
 * Replays made-up probe results through the sweep policy and checks what it decides, mostly from
 * tables of cases. A small simulated fleet hands its rows of status 1 and 3 to fleet::Decide,
 * takes over the returned memory, applies the planned changes to the rows and reports each write
 * to fleet::Settle, so one sweep's outcome shapes the next. Each sweep is boiled down to one
 * sorted line of text that the tables compare. Further tests call Settle and MayDisable directly,
 * read the full notices of a plan, or hold the configured class names against the probe's own.
 */
#include "fleet/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "probe/failure_class.h"

using namespace tessavi;
using fleet::PolicySettings;
using fleet::Written;
using probe::FailureClass;

namespace {

constexpr FailureClass kOk = FailureClass::kOk;
constexpr FailureClass kAuth = FailureClass::kAuth;
constexpr FailureClass kQuota = FailureClass::kQuota;
constexpr FailureClass kModel = FailureClass::kModel;
constexpr FailureClass kUpstream = FailureClass::kUpstream;
constexpr FailureClass kRate = FailureClass::kRateLimited;
constexpr FailureClass kOther = FailureClass::kOther;
constexpr FailureClass kNetwork = FailureClass::kNetwork;

// The member order matters, as the tables fill it by position: {1} is channel 1 with status 1
// serving "m", {1, 3} starts at status 3, and {1, 1, "a,b"} serves two models.
struct Ch {
  std::int64_t id = 0;
  std::int64_t status = 1;
  std::string models = "m";
};

// A fleet swept again and again: each sweep sees the channels of status 1 and 3, decides, and
// writes its changes as the database would take them (or fails or refuses them, as told).
class Fleet {
 public:
  Fleet(std::vector<Ch> channels, PolicySettings settings) : settings_(settings) {
    for (const Ch& c : channels) {
      model::Channel channel;
      channel.Id = c.id;
      // The notice tests expect this name word for word, both in log lines and inside the probe
      // message "failed: ch-1".
      channel.Name = "ch-" + std::to_string(c.id);
      channel.Status = c.status;
      channel.Models = c.models;
      rows_.push_back(channel);
    }
  }

  // One sweep with these results by channel id (a channel not named succeeds); its summary.
  std::string Sweep(const std::map<std::int64_t, FailureClass>& results,
                    Written written = Written::kChanged) {
    // Filled in step with probes: entry i of both belongs to the same channel. A probe carries no
    // id of its own, so pushing to one without the other would shift every later result to the
    // wrong channel.
    std::vector<model::Channel> seen;
    std::vector<fleet::ProbeSeen> probes;
    for (const model::Channel& row : rows_) {
      // A row set to 2 by a refused write drops out here, and later sweeps neither probe nor judge
      // it.
      if (row.Status != 1 && row.Status != 3) {
        continue;
      }
      seen.push_back(row);
      auto found = results.find(row.Id);
      const FailureClass c = found == results.end() ? kOk : found->second;
      // The 120 reappears in the log line of an enabled channel as 0.120 seconds.
      probes.push_back({c == kOk, c, 120, c == kOk ? "" : "failed: " + row.Name});
    }
    plan_ = fleet::Decide(seen, probes, memory_, settings_);
    // Must come before the loop: Settle edits memory_, and taking the plan's memory afterwards
    // would wipe out what it recorded.
    memory_ = plan_.memory;
    for (const fleet::Change& change : plan_.changes) {
      model::Channel& row = rowOf(change.channelId);
      EXPECT_EQ(change.from, row.Status) << "a change is guarded by the status the sweep saw";
      // With kFailed neither branch runs. The row keeps its old status, so the next sweep meets
      // the channel unchanged.
      if (written == Written::kChanged) {
        row.Status = change.to;
      } else if (written == Written::kRefused) {
        row.Status = 2;  // an operator's change came first
      }
      fleet::Settle(memory_, change, written);
    }
    // Built from the plan and not from the rows, so a change whose write failed or was refused
    // still shows as "disable 1".
    return summary();
  }

  std::int64_t Status(std::int64_t id) { return rowOf(id).Status; }
  const fleet::Plan& LastPlan() const { return plan_; }
  fleet::SweepMemory& Memory() { return memory_; }

 private:
  // The id must belong to a row, as the search result is used without a test for the end. The
  // reference stays good because rows_ does not grow after construction.
  model::Channel& rowOf(std::int64_t id) {
    return *std::ranges::find_if(rows_, [id](const model::Channel& c) { return c.Id == id; });
  }

  // "disable 1", "enable 4", "kept 2" (the plan's kept), and each notice other than a change's
  // as its type and channel ("kept_last 2", "would_disable 1", "valve_held"), sorted.
  std::string summary() const {
    std::vector<std::string> items;
    for (const fleet::Change& change : plan_.changes) {
      // Only 3 reads as a disable; a change to another status would be printed as an enable.
      items.push_back((change.to == 3 ? "disable " : "enable ") + std::to_string(change.channelId));
    }
    for (std::int64_t id : plan_.kept) {
      items.push_back("kept " + std::to_string(id));
    }
    for (const fleet::Notice& notice : plan_.notices) {
      // Channel id 0 marks a notice about the sweep as a whole, such as "valve_held", which is
      // printed without a number.
      items.push_back(notice.channelId == 0 ? notice.type
                                            : notice.type + " " + std::to_string(notice.channelId));
    }
    // Makes the text independent of the order in which the plan lists things. The order is that of
    // plain text: "kept 3" comes before "kept_last 1", because a space sorts before an underscore.
    std::ranges::sort(items);
    std::string text;
    for (const std::string& item : items) {
      text += (text.empty() ? "" : ", ") + item;
    }
    return text;
  }

  PolicySettings settings_;
  std::vector<model::Channel> rows_;
  // Carries the runs of failures and successes from sweep to sweep; a new Fleet starts with none.
  fleet::SweepMemory memory_;
  // Replaced by each sweep, so references into its notices or changes must not be used after the
  // next one.
  fleet::Plan plan_;
};

PolicySettings disablingAfter(std::size_t n) {
  PolicySettings s;
  s.disableAfter = n;
  return s;
}

// Channels that stay fine, serving the model "m" too, so that neither the valve nor the guard of
// the last channel has a say unless a case wants it.
std::vector<Ch> withHealthy(std::vector<Ch> channels, std::int64_t healthy = 5) {
  // Ids from 101 keep clear of those the cases use. With the default five, one failing channel is
  // 1 of 6, well under half. The case with six failing channels asks for six healthy ones, which
  // makes exactly half and leaves the valve open.
  for (std::int64_t id = 101; id <= 100 + healthy; ++id) {
    channels.push_back({id, 1, "m"});
  }
  return channels;
}

struct Sweep {
  std::map<std::int64_t, FailureClass> results;
  std::string expected;  // the sweep's summary
  // Applies to every change of the sweep, not to one channel.
  Written written = Written::kChanged;
};

struct Case {
  std::string name;
  // Receives default settings and alters some of them, so whatever a case leaves alone is tested
  // at its default.
  std::function<void(PolicySettings&)> set;
  std::vector<Ch> channels;
  std::vector<Sweep> sweeps;
};

// Plays all sweeps of a case on one Fleet, in order, so that counts build up between them. Each
// case gets a new Fleet and inherits nothing from the one before.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  PolicySettings settings;
  c.set(settings);
  Fleet fleet(c.channels, settings);
  for (std::size_t i = 0; i < c.sweeps.size(); ++i) {
    EXPECT_EQ(fleet.Sweep(c.sweeps[i].results, c.sweeps[i].written), c.sweeps[i].expected)
        << "sweep " << i + 1;
  }
}

// Two cases with disableAfter 2 show the difference between a pause and a reset. Upstream, rate
// limit, other, upstream counts 1, 1, 1, 2 and disables on the fourth sweep. Upstream, success,
// upstream, upstream counts 1, 0, 1, 2, so the failure right after the success is not enough. With
// disableAfter 0 even auth and quota, which otherwise disable at once, change nothing.
TEST(Decide, CountsTheFailuresOfTheClassesThatMeanTheChannelIsAtFault) {
  // The inner function holds n by value, as it is called from run long after the outer call has
  // returned.
  auto after = [](std::size_t n) { return [n](PolicySettings& s) { s.disableAfter = n; }; };
  const std::vector<Case> cases = {
      {"an upstream failure counts",
       after(2),
       withHealthy({{1}}),
       {{{{1, kUpstream}}, ""}, {{{1, kUpstream}}, "disable 1"}}},
      {"every class at fault counts",
       after(1),
       withHealthy({{1}, {2}, {3}, {4}, {5}, {6}}, 6),
       {{{{1, kModel},
          {2, FailureClass::kBadAnswer},
          {3, FailureClass::kTimeout},
          {4, FailureClass::kNetwork},
          {5, FailureClass::kConfig},
          {6, kUpstream}},
         "disable 1, disable 2, disable 3, disable 4, disable 5, disable 6"}}},
      {"other never counts",
       after(1),
       withHealthy({{1}}),
       {{{{1, kOther}}, ""}, {{{1, kOther}}, ""}, {{{1, kOther}}, ""}}},
      {"rate limits do not count by default",
       after(1),
       withHealthy({{1}}),
       {{{{1, kRate}}, ""}, {{{1, kRate}}, ""}}},
      {"rate limits count when asked",
       [](PolicySettings& s) {
         s.disableAfter = 1;
         s.countRateLimits = true;
       },
       withHealthy({{1}}),
       {{{{1, kRate}}, "disable 1"}}},
      {"a failure that does not count leaves the count as it was",
       after(2),
       withHealthy({{1}}),
       {{{{1, kUpstream}}, ""},
        {{{1, kRate}}, ""},
        {{{1, kOther}}, ""},
        {{{1, kUpstream}}, "disable 1"}}},
      {"a success starts the count afresh",
       after(2),
       withHealthy({{1}}),
       {{{{1, kUpstream}}, ""}, {{}, ""}, {{{1, kUpstream}}, ""}, {{{1, kUpstream}}, "disable 1"}}},
      {"nothing is disabled while disableAfter is 0",
       after(0),
       withHealthy({{1}}),
       {{{{1, kAuth}}, ""}, {{{1, kUpstream}}, ""}, {{{1, kQuota}}, ""}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

TEST(Decide, DisablesAtOnceOnTheClassesListed) {
  // In the first case channels 1 and 2 go in the first sweep although disableAfter is 3, while
  // channel 3 with a model failure needs all three sweeps.
  const std::vector<Case> cases = {
      {"auth and quota by default",
       [](PolicySettings& s) { s.disableAfter = 3; },
       withHealthy({{1}, {2}, {3}}),
       {{{{1, kAuth}, {2, kQuota}, {3, kModel}}, "disable 1, disable 2"},
        {{{3, kModel}}, ""},
        {{{3, kModel}}, "disable 3"}}},
      {"none listed: auth counts like the rest",
       [](PolicySettings& s) {
         s.disableAfter = 2;
         // Clears the default classes; auth then only adds to the count and reaches 2 in the
         // second sweep.
         s.atOnce = {};
       },
       withHealthy({{1}}),
       {{{{1, kAuth}}, ""}, {{{1, kAuth}}, "disable 1"}}},
      {"a class listed disables at once even if it would not count",
       [](PolicySettings& s) {
         s.disableAfter = 5;
         s.atOnce = {};
         // The table is indexed by the numeric value of the class. Since it was cleared just
         // before, auth is no longer in it: channel 2 has 1 failure of the 5 needed and stays,
         // while one rate limit takes channel 1.
         s.atOnce.at(static_cast<std::size_t>(kRate)) = true;
       },
       withHealthy({{1}, {2}}),
       {{{{1, kRate}, {2, kAuth}}, "disable 1"}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

// In the alternating case the successes run 1, 0, 1, 0, 1, 2, so the channel returns on the sixth
// sweep after it was disabled. One of the resets is a kOther result: it never counts towards
// disabling, yet it does break a run of successes.
TEST(Decide, EnablesAfterEnoughSuccessfulSweepsInARow) {
  auto reenable = [](PolicySettings::Reenable r, std::size_t m) {
    return [r, m](PolicySettings& s) {
      s.disableAfter = 1;
      s.reenable = r;
      s.reenableAfter = m;
    };
  };
  using R = PolicySettings::Reenable;
  // A row that begins at status 3 was not disabled by this fleet's sweeps. Under kOwn it therefore
  // stays at 3 however often it succeeds; under kAll it comes back, here on the third success.
  const std::vector<Case> cases = {
      {"an alternating channel is never enabled before two successes in a row",
       reenable(R::kOwn, 2),
       withHealthy({{1}}),
       {{{{1, kAuth}}, "disable 1"},
        {{}, ""},
        {{{1, kUpstream}}, ""},
        {{}, ""},
        {{{1, kOther}}, ""},
        {{}, ""},
        {{}, "enable 1"},
        {{}, ""}}},
      {"one success is enough with reenableAfter 1",
       reenable(R::kOwn, 1),
       withHealthy({{1}}),
       {{{{1, kAuth}}, "disable 1"}, {{}, "enable 1"}}},
      {"own: the relay's own 3 stays",
       reenable(R::kOwn, 1),
       withHealthy({{1, 3}}),
       {{{}, ""}, {{}, ""}}},
      {"all: the relay's own 3 too, after the successes asked for",
       reenable(R::kAll, 3),
       withHealthy({{1, 3}}),
       {{{}, ""}, {{}, ""}, {{}, "enable 1"}}},
      {"off: nothing",
       reenable(R::kOff, 1),
       withHealthy({{1}}),
       {{{{1, kAuth}}, "disable 1"}, {{}, ""}, {{}, ""}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

// The expected results are those of taking the failing channels by rising id and keeping one if no
// healthy or already kept channel serves one of its models. With four channels: 1 is kept for b,
// since 3 is failing too; 3 is kept for c, since 4 is failing too; 4 may then go, as the kept 3
// serves c.
TEST(Decide, NeverTakesTheLastChannelOfAModel) {
  auto atOnce = [](PolicySettings& s) { s.disableAfter = 1; };
  // "kept" appears in every sweep that holds a channel back, "kept_last" only when that begins. In
  // the case of the single notice the second failing sweep gives "kept 1" alone, and a success in
  // between makes the next one announce it again.
  const std::vector<Case> cases = {
      {"of two channels that would both go, the lowest id stays",
       atOnce,
       withHealthy({{2, 1, "k"}, {1, 1, "k"}}),
       {{{{1, kAuth}, {2, kAuth}}, "disable 2, kept 1, kept_last 1"}}},
      {"one left serving the model: the failing one goes",
       atOnce,
       withHealthy({{1, 1, "k"}, {2, 1, "k"}}),
       {{{{1, kAuth}}, "disable 1"}}},
      {"across several models, judged after the sweep's other decisions",
       atOnce,
       // 1 alone would leave b, 3 alone would leave c; 4 may go once 3 stays for c.
       withHealthy({{1, 1, "a,b"}, {2, 1, "a"}, {3, 1, "b,c"}, {4, 1, "c"}}),
       {{{{1, kAuth}, {3, kAuth}, {4, kAuth}},
         "disable 4, kept 1, kept 3, kept_last 1, kept_last 3"}}},
      {"a channel enabled in the same sweep serves the model",
       [](PolicySettings& s) {
         s.disableAfter = 1;
         // Needed because channel 2 starts at status 3 without a sweep having put it there. Its
         // return in this sweep is what lets channel 1 go.
         s.reenable = PolicySettings::Reenable::kAll;
         s.reenableAfter = 1;
       },
       withHealthy({{1, 1, "k"}, {2, 3, "k"}}),
       {{{{1, kAuth}}, "disable 1, enable 2"}}},
      {"a channel of status 3 that stays does not serve the model",
       atOnce,
       withHealthy({{1, 1, "k"}, {2, 3, "k"}}),
       {{{{1, kAuth}}, "kept 1, kept_last 1"}}},
      {"the notice is sent once while the channel stays kept",
       atOnce,
       withHealthy({{1, 1, "k"}}),
       {{{{1, kAuth}}, "kept 1, kept_last 1"},
        {{{1, kAuth}}, "kept 1"},
        {{}, ""},
        {{{1, kAuth}}, "kept 1, kept_last 1"}}},
      {"with keepLast off the last channel goes",
       [](PolicySettings& s) {
         s.disableAfter = 1;
         s.keepLast = false;
       },
       withHealthy({{1, 1, "k"}}),
       {{{{1, kAuth}}, "disable 1"}}},
      {"a channel without models is no model's last",
       atOnce,
       withHealthy({{1, 1, ""}}),
       {{{{1, kAuth}}, "disable 1"}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

// The share is taken over channels of status 1 only. In the case with dead channels 1 of 4 failed,
// so the valve stays open; counting the six of status 3 as well would make it 7 of 10 and hold
// everything. If no failure could lead to a disable, as with kOther, 2 of 3 failing raises no
// notice.
TEST(Decide, TheValveCountsTheChannelsASweepCouldDisable) {
  auto all = [](PolicySettings& s) {
    s.disableAfter = 1;
    s.reenable = PolicySettings::Reenable::kAll;
    // Keeps the guard of the last channel out of these cases, so that the valve alone decides.
    s.keepLast = false;
  };
  const std::vector<Case> cases = {
      {"more than half of status 1 failed: nothing is disabled",
       all,
       {{1}, {2}, {3}},
       {{{{1, kUpstream}, {2, kUpstream}}, "valve_held"}, {{{1, kUpstream}}, "disable 1"}}},
      {"exactly half is not more than half", all, {{1}, {2}}, {{{{1, kUpstream}}, "disable 1"}}},
      {"dead channels of status 3 do not hold it shut",
       all,
       {{1}, {2}, {3}, {4}, {11, 3}, {12, 3}, {13, 3}, {14, 3}, {15, 3}, {16, 3}},
       {{{{1, kUpstream},
          {11, kNetwork},
          {12, kNetwork},
          {13, kNetwork},
          {14, kNetwork},
          {15, kNetwork},
          {16, kNetwork}},
         "disable 1"}}},
      {"nothing to disable: the valve says nothing",
       all,
       {{1}, {2}, {3}},
       {{{{1, kOther}, {2, kOther}}, ""}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

// Nothing is written, so the row stays at status 1 and fails again in the next sweep; the notice
// is still not repeated until a success has come between. In the last case 1 failure of 3 reaches
// the guard of the last channel, while 2 of 3 trip the valve, and the guard then reports nothing.
TEST(Decide, ADryRunSaysWhatItWouldChangeAndChangesNothing) {
  auto dry = [](PolicySettings& s) {
    s.disableAfter = 1;
    s.reenable = PolicySettings::Reenable::kAll;
    s.reenableAfter = 1;
    s.dryRun = true;
  };
  const std::vector<Case> cases = {
      {"would disable, once while it stands",
       dry,
       withHealthy({{1}}),
       {{{{1, kAuth}}, "would_disable 1"},
        {{{1, kAuth}}, ""},
        {{}, ""},
        {{{1, kAuth}}, "would_disable 1"}}},
      {"would enable", dry, withHealthy({{1, 3}}), {{{}, "would_enable 1"}}},
      {"the guard of the last channel and the valve judge alike",
       dry,
       {{1, 1, "m"}, {2, 1, "x"}, {3, 1, "x"}},
       {{{{1, kAuth}}, "kept 1, kept_last 1"}, {{{1, kAuth}, {2, kAuth}}, "valve_held"}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

// After the failed write the count is kept, so one more failing sweep plans the disable again
// instead of two. After the refused write the row is at 2, so the third sweep does not look at it.
TEST(Decide, AWriteThatFailedIsTriedAgainAndOneRefusedStartsAfresh) {
  auto twice = [](PolicySettings& s) { s.disableAfter = 2; };
  const std::vector<Case> cases = {
      {"failed: the next failing sweep disables it",
       twice,
       withHealthy({{1}}),
       {{{{1, kUpstream}}, ""},
        {{{1, kUpstream}}, "disable 1", Written::kFailed},
        {{{1, kUpstream}}, "disable 1"}}},
      {"refused (an operator set it to 2 meanwhile): the sweep sees it no more",
       twice,
       withHealthy({{1}}),
       {{{{1, kUpstream}}, ""}, {{{1, kUpstream}}, "disable 1", Written::kRefused}, {{}, ""}}},
  };
  for (const Case& c : cases) {
    run(c);
  }
}

TEST(Decide, SettleForgetsTheCountsOfAChangedOrRefusedChannel) {
  fleet::SweepMemory memory;
  memory.failuresInARow[1] = 2;
  memory.failuresInARow[2] = 2;
  memory.successesInARow[3] = 2;
  memory.disabledHere.insert(3);
  // The second to fourth values are the channel and its old and new status: channel 1 from 1 to 3.
  // The write went through, so the channel is marked as disabled here and its count is dropped.
  fleet::Settle(memory, {0, 1, 1, 3, {}}, Written::kChanged);
  // Refused: the count goes as well, but the channel is not marked, since the sweep did not
  // disable it.
  fleet::Settle(memory, {0, 2, 1, 3, {}}, Written::kRefused);
  // Failed: the two successes and the mark must both survive, or the enable could not be tried
  // again in the next sweep.
  fleet::Settle(memory, {0, 3, 3, 1, {}}, Written::kFailed);
  EXPECT_TRUE(memory.disabledHere.contains(1));
  EXPECT_FALSE(memory.disabledHere.contains(2));
  EXPECT_FALSE(memory.failuresInARow.contains(1));
  EXPECT_FALSE(memory.failuresInARow.contains(2));
  EXPECT_EQ(memory.successesInARow.at(3), 2u);
  EXPECT_TRUE(memory.disabledHere.contains(3));
  // The same enable, now written: it clears both the mark and the successes.
  fleet::Settle(memory, {0, 3, 3, 1, {}}, Written::kChanged);
  EXPECT_FALSE(memory.disabledHere.contains(3));
  EXPECT_FALSE(memory.successesInARow.contains(3));
}

// What each notice says, for the log, the webhook and the events.
TEST(Decide, NoticesSayWhoWhatAndWhy) {
  PolicySettings settings;
  settings.disableAfter = 2;
  settings.reenable = PolicySettings::Reenable::kAll;
  settings.reenableAfter = 1;
  Fleet fleet(withHealthy({{1}, {2}, {3, 1, "only"}, {4, 3}}), settings);
  // Channel 4 has to fail here. With reenableAfter 1 it would otherwise be enabled in this sweep,
  // and its notice would be missing from the plan examined below.
  fleet.Sweep({{1, kUpstream}, {4, kUpstream}});
  // Channel 1 reaches its second failure, 2 and 3 fail with a class that disables at once, and 4,
  // not named, succeeds. That is 3 failures among 8 channels of status 1, so the valve stays open.
  fleet.Sweep({{1, kUpstream}, {2, kAuth}, {3, kAuth}});
  const fleet::Plan& plan = fleet.LastPlan();
  // A change carries its own notice, while plan.notices holds the others, here the kept one; the
  // map brings both together. Its pointers lead into the plan and hold only until the next sweep.
  std::map<std::int64_t, const fleet::Notice*> byChannel;
  for (const fleet::Change& change : plan.changes) {
    byChannel[change.channelId] = &change.notice;
  }
  for (const fleet::Notice& notice : plan.notices) {
    byChannel[notice.channelId] = &notice;
  }
  // Stops the test if a channel has no notice, as the lookups with at() below would throw.
  ASSERT_EQ(byChannel.size(), 4u);

  const fleet::Notice& counted = *byChannel.at(1);
  EXPECT_EQ(counted.type, "status_changed");
  EXPECT_EQ(counted.webhookEvent, "channel_disabled");
  EXPECT_EQ(counted.oldStatus, 1);
  EXPECT_EQ(counted.newStatus, 3);
  EXPECT_EQ(counted.why, "连续 2 次扫描测试失败");
  EXPECT_EQ(counted.failureClass, "upstream");
  EXPECT_EQ(counted.message, "failed: ch-1");
  EXPECT_EQ(counted.logLine,
            "自动禁用渠道 #1 ch-1：连续 2 次扫描测试失败，最后一次：failed: ch-1（upstream）");

  const fleet::Notice& atOnce = *byChannel.at(2);
  // The run is given as 1 although disableAfter is 2; the class in brackets explains why that was
  // enough.
  EXPECT_EQ(atOnce.why, "连续 1 次扫描测试失败（auth 立即禁用）");
  EXPECT_EQ(atOnce.failureClass, "auth");

  const fleet::Notice& kept = *byChannel.at(3);
  EXPECT_EQ(kept.type, "kept_last");
  EXPECT_EQ(kept.webhookEvent, "channel_kept");
  // For a kept channel this names the guard's reason; the failure that would have disabled it
  // follows only in the log line.
  EXPECT_EQ(kept.why, "kept: last channel for model only");
  EXPECT_EQ(kept.failureClass, "auth");
  EXPECT_EQ(kept.logLine,
            "保留渠道 #3 ch-3，kept: last channel for model only：连续 1 次扫描测试失败（auth "
            "立即禁用），最后一次：failed: ch-3（auth）");

  const fleet::Notice& enabled = *byChannel.at(4);
  EXPECT_EQ(enabled.webhookEvent, "channel_enabled");
  EXPECT_EQ(enabled.oldStatus, 3);
  EXPECT_EQ(enabled.newStatus, 1);
  EXPECT_EQ(enabled.why, "连续 1 次扫描测试成功");
  EXPECT_EQ(enabled.failureClass, "ok");
  EXPECT_EQ(enabled.logLine, "自动启用渠道 #4 ch-4：扫描测试成功（0.120 秒），连续 1 次");
}

TEST(Decide, TheValveAndADryRunSayItInTheirOwnWords) {
  PolicySettings settings;
  settings.disableAfter = 1;
  settings.dryRun = true;
  Fleet fleet({{1, 1, "x"}, {2, 1, "x"}, {3, 1, "x"}, {9, 3, "x"}}, settings);
  fleet.Sweep({{1, kUpstream}, {2, kUpstream}, {9, kUpstream}});
  ASSERT_EQ(fleet.LastPlan().notices.size(), 1u);
  const fleet::Notice& valve = fleet.LastPlan().notices.front();
  EXPECT_EQ(valve.webhookEvent, "sweep_mostly_failed");
  EXPECT_EQ(valve.channelId, 0);
  // Channel 9 was probed and failed too, but has status 3, so the valve reckons with 2 of 3.
  EXPECT_EQ(valve.probed, 3u);
  EXPECT_EQ(valve.failed, 2u);
  EXPECT_EQ(valve.logLine, "渠道扫描中 3 个测试有 2 个失败，超过一半：本次不自动禁用任何渠道");
  // The plan's own total does include channel 9, hence 3 here against 2 in the notice.
  EXPECT_EQ(fleet.LastPlan().failed, 3u);

  // Now 1 of 3 failed and the valve stays open. The notice speaks of 2 failures in a row, which
  // shows that a sweep held by the valve still adds to the counts.
  fleet.Sweep({{1, kUpstream}});
  ASSERT_EQ(fleet.LastPlan().notices.size(), 1u);
  // Fetched anew, as the sweep above replaced the plan that the earlier reference pointed into.
  const fleet::Notice& would = fleet.LastPlan().notices.front();
  EXPECT_EQ(would.type, "would_disable");
  EXPECT_EQ(would.webhookEvent, "channel_would_disable");
  EXPECT_EQ(
      would.logLine,
      "would disable 渠道 #1 ch-1（试运行，未写入）：连续 2 次扫描测试失败，最后一次：failed: "
      "ch-1（upstream）");
  EXPECT_TRUE(fleet.LastPlan().changes.empty());
  EXPECT_EQ(fleet.Status(1), 1);
}

TEST(MayDisable, KeepsTheMessageOnlyOfAChannelTheSweepMayDisable) {
  PolicySettings settings = disablingAfter(2);
  model::Channel one;
  one.Id = 1;
  one.Status = 1;
  model::Channel three = one;
  three.Status = 3;
  fleet::SweepMemory memory;
  const fleet::ProbeSeen upstream{false, kUpstream, 10, "x"};
  // The failure at hand is added to the remembered ones: 0 + 1 is below 2. After the memory is set
  // to 1 below, the same probe gives 1 + 1 and may disable.
  EXPECT_FALSE(fleet::MayDisable(one, upstream, memory, settings)) << "one failure of two";
  EXPECT_TRUE(fleet::MayDisable(one, {false, kAuth, 10, "x"}, memory, settings));
  memory.failuresInARow[1] = 1;
  EXPECT_TRUE(fleet::MayDisable(one, upstream, memory, settings));
  EXPECT_FALSE(fleet::MayDisable(one, {false, kOther, 10, "x"}, memory, settings));
  // This copy shares id 1 and so the remembered failure; its status 3 alone makes the difference.
  EXPECT_FALSE(fleet::MayDisable(three, upstream, memory, settings));
  EXPECT_FALSE(fleet::MayDisable(one, upstream, memory, disablingAfter(0)));
}

// The class names the settings accept are the probe's own.
TEST(AtOnceClasses, AreNamesOfProbeFailureClasses) {
  for (std::string_view name : config::kAtOnceClasses) {
    SCOPED_TRACE(name);
    auto parsed = probe::ParseFailureClass(name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_NE(*parsed, kOk);
    EXPECT_NE(*parsed, kOther);
  }
  // The two left out are kOk and kOther, ruled out above. As long as no name is listed twice,
  // equal counts mean that every other class can be configured, so a class added to the probe
  // fails here until it is listed.
  EXPECT_EQ(std::size(config::kAtOnceClasses),
            static_cast<std::size_t>(probe::kFailureClassCount - 2));
}

}  // namespace
