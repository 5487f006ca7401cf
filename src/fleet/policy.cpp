/*
 * Turns the probe results of one sweep into a plan of status changes between 1 and 3, with no I/O
 * of its own. Decide walks the channels once, extends the counts of earlier sweeps and gathers
 * candidates; then the valve may drop the disablings, guardLastChannels may hold some back, and
 * the rest become changes, or notices in a dry run. The memory passed in is only read, and the
 * next state is built up in plan.memory. The caller adopts that, tries the writes and hands each
 * outcome to Settle.
 */
#include "fleet/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "common/log_text.h"
#include "probe/probe.h"

namespace tessavi::fleet {

namespace {

using probe::FailureClass;

// A model's name in a notice is cut to this (the models column is a long text).
constexpr std::size_t kModelNameBytes = 256;

// An id without an entry counts as 0, so Decide can leave zero counts out of the map.
std::size_t countOf(const std::unordered_map<std::int64_t, std::size_t>& counts, std::int64_t id) {
  auto found = counts.find(id);
  return found == counts.end() ? 0 : found->second;
}

bool reenableAllows(const model::Channel& channel, const SweepMemory& memory,
                    const PolicySettings& settings) {
  switch (settings.reenable) {
    case PolicySettings::Reenable::kOff:
      return false;
    case PolicySettings::Reenable::kOwn:
      return memory.disabledHere.contains(channel.Id);
    case PolicySettings::Reenable::kAll:
      return true;
  }
  return false;
}

// Why a channel is disabled after `inARow` counted failures, the last of class `c`.
std::string disableWhy(std::size_t inARow, FailureClass c, const PolicySettings& settings) {
  // MayDisable lets a failure through on its count or its class, so a count below the threshold
  // means that the class decided. With disableAfter 3, a first kAuth failure gives 1 < 3 and the
  // at-once wording; a third gives the plain one.
  if (inARow < settings.disableAfter) {
    return fmt::format("连续 {} 次扫描测试失败（{} 立即禁用）", inARow, probe::Name(c));
  }
  return fmt::format("连续 {} 次扫描测试失败", inARow);
}

Notice channelNotice(std::string type, std::string webhookEvent, const model::Channel& channel,
                     std::int64_t from, std::int64_t to) {
  Notice notice;
  notice.type = std::move(type);
  notice.webhookEvent = std::move(webhookEvent);
  notice.channelId = channel.Id;
  notice.channelName = channel.Name;
  notice.oldStatus = from;
  notice.newStatus = to;
  return notice;
}

// The notice of disabling `channel` (or, in a dry run, of the disabling it would be).
Notice disableNotice(const model::Channel& channel, const ProbeSeen& seen, std::string why,
                     bool dryRun) {
  Notice notice = dryRun ? channelNotice("would_disable", "channel_would_disable", channel, 1, 3)
                         : channelNotice("status_changed", "channel_disabled", channel, 1, 3);
  notice.logLine =
      fmt::format("{}渠道 #{} {}{}：{}，最后一次：{}（{}）", dryRun ? "would disable " : "自动禁用",
                  channel.Id, LogSafe(channel.Name), dryRun ? "（试运行，未写入）" : "", why,
                  LogSafe(seen.message), probe::Name(seen.failureClass));
  notice.why = std::move(why);
  notice.failureClass = probe::Name(seen.failureClass);
  notice.message = seen.message;
  return notice;
}

Notice enableNotice(const model::Channel& channel, const ProbeSeen& seen, std::size_t inARow,
                    bool dryRun) {
  Notice notice = dryRun ? channelNotice("would_enable", "channel_would_enable", channel, 3, 1)
                         : channelNotice("status_changed", "channel_enabled", channel, 3, 1);
  notice.logLine = fmt::format("{}渠道 #{} {}{}：扫描测试成功（{:.3f} 秒），连续 {} 次",
                               dryRun ? "would enable " : "自动启用", channel.Id,
                               LogSafe(channel.Name), dryRun ? "（试运行，未写入）" : "",
                               static_cast<double>(seen.milliseconds) / 1000.0, inARow);
  notice.why = fmt::format("连续 {} 次扫描测试成功", inARow);
  notice.failureClass = probe::Name(seen.failureClass);  // "ok", as the notice always said
  return notice;
}

Notice keptNotice(const model::Channel& channel, const ProbeSeen& seen, std::string_view model,
                  const std::string& disableWhy) {
  Notice notice = channelNotice("kept_last", "channel_kept", channel, 1, 1);
  notice.why =
      fmt::format("kept: last channel for model {}", probe::CutAtCharacter(model, kModelNameBytes));
  notice.logLine =
      fmt::format("保留渠道 #{} {}，kept: last channel for model {}：{}，最后一次：{}（{}）",
                  channel.Id, LogSafe(channel.Name), LogSafe(model), disableWhy,
                  LogSafe(seen.message), probe::Name(seen.failureClass));
  notice.failureClass = probe::Name(seen.failureClass);
  notice.message = seen.message;
  return notice;
}

// channelId stays 0, and by that Sweeper::send picks the webhook body that carries the two
// figures.
Notice valveNotice(std::size_t probed, std::size_t failed) {
  Notice notice;
  notice.type = "valve_held";
  notice.webhookEvent = "sweep_mostly_failed";
  notice.why = fmt::format("渠道扫描中 {} 个测试有 {} 个失败，超过一半：本次不自动禁用任何渠道",
                           probed, failed);
  notice.logLine = notice.why;
  notice.probed = probed;
  notice.failed = failed;
  return notice;
}

// A channel the results say should go to 3, and why.
struct Candidate {
  std::size_t index = 0;
  std::string why;
};

// Of `candidates`, those whose going leaves no model of theirs without a channel of status 1
// (counted in `serving`: the channels that stay or become 1 after the sweep), from the lowest id
// up; the others are kept, each with the first model of its list that it alone would serve.
std::vector<std::pair<Candidate, std::string>> guardLastChannels(
    const std::vector<model::Channel>& channels, std::vector<Candidate>& candidates,
    std::map<std::string, std::size_t, std::less<>> serving) {
  // The order decides who stays, since a kept channel covers its models for those after it. If 4
  // and 9 are the only channels of a model and both are candidates, 4 finds no server and is kept;
  // 9 then finds a count of 1 and may go as far as that model is concerned.
  std::ranges::sort(candidates, [&](const Candidate& a, const Candidate& b) {
    return channels[a.index].Id < channels[b.index].Id;
  });
  std::vector<Candidate> going;
  std::vector<std::pair<Candidate, std::string>> kept;
  for (Candidate& candidate : candidates) {
    const std::vector<std::string> models = channels[candidate.index].GetModels();
    // The candidates themselves aren't in serving, so a missing or zero entry means that no
    // staying channel offers the model. A channel with an empty list finds no such model and goes.
    auto alone = std::ranges::find_if(models, [&](const std::string& model) {
      auto found = serving.find(model);
      return found == serving.end() || found->second == 0;
    });
    if (alone == models.end()) {
      going.push_back(std::move(candidate));
      continue;
    }
    for (const std::string& model : models) {
      ++serving[model];  // it stays, and serves every model of its list
    }
    kept.emplace_back(std::move(candidate), *alone);
  }
  candidates = std::move(going);
  return kept;
}

}  // namespace

PolicySettings::PolicySettings() {
  atOnce.at(static_cast<std::size_t>(FailureClass::kAuth)) = true;
  atOnce.at(static_cast<std::size_t>(FailureClass::kQuota)) = true;
}

bool Counts(FailureClass c, const PolicySettings& settings) {
  switch (c) {
    case FailureClass::kAuth:
    case FailureClass::kQuota:
    case FailureClass::kModel:
    case FailureClass::kBadAnswer:
    case FailureClass::kUpstream:
    case FailureClass::kTimeout:
    case FailureClass::kNetwork:
    case FailureClass::kConfig:
      return true;
    case FailureClass::kRateLimited:
      // An at-once class has to count as well, because MayDisable turns away a class that doesn't
      // count before it asks AtOnce.
      return settings.countRateLimits || settings.AtOnce(c);
    case FailureClass::kOk:
    case FailureClass::kOther:
      return settings.AtOnce(c);
  }
  return false;
}

bool MayDisable(const model::Channel& channel, const ProbeSeen& seen, const SweepMemory& memory,
                const PolicySettings& settings) {
  // The test for 0 is needed because any count is at least 0: without it a threshold of 0 would
  // disable at the first counted failure instead of never.
  if (channel.Status != 1 || seen.success || settings.disableAfter == 0 ||
      !Counts(seen.failureClass, settings)) {
    return false;
  }
  // memory holds the counts from before this sweep, hence the + 1 for the failure at hand: with
  // disableAfter 3 and a stored count of 2, 2 + 1 >= 3 holds. Counts that already include this
  // failure would disable one sweep early.
  return settings.AtOnce(seen.failureClass) ||
         countOf(memory.failuresInARow, channel.Id) + 1 >= settings.disableAfter;
}

Plan Decide(const std::vector<model::Channel>& channels, const std::vector<ProbeSeen>& results,
            const SweepMemory& memory, const PolicySettings& settings) {
  Plan plan;
  // disabledHere is carried over whole, while the counts and announcements start empty and get
  // back only what this sweep confirms. A channel that isn't in this sweep thus loses its streak.
  plan.memory.disabledHere = memory.disabledHere;
  plan.probed = channels.size();
  std::size_t probedOne = 0, failedOne = 0;
  std::vector<Candidate> toDisable;
  std::vector<std::size_t> toEnable;
  // Each model's channels that are of status 1 after the sweep, were no candidate disabled.
  std::map<std::string, std::size_t, std::less<>> serving;

  // Counting, and what the counts call for.
  for (std::size_t i = 0; i < channels.size() && i < results.size(); ++i) {
    const model::Channel& channel = channels[i];
    const ProbeSeen& seen = results[i];
    // This total covers both statuses; the valve looks at probedOne and failedOne, so failures of
    // channels already at 3 can't trip it.
    plan.failed += seen.success ? 0 : 1;
    if (channel.Status == 1) {
      ++probedOne;
      failedOne += seen.success ? 0 : 1;
      std::size_t inARow = countOf(memory.failuresInARow, channel.Id);
      if (!seen.success && Counts(seen.failureClass, settings)) {
        ++inARow;
      } else if (seen.success) {
        inARow = 0;
      }
      if (inARow > 0) {
        plan.memory.failuresInARow[channel.Id] = inARow;
      }
      if (MayDisable(channel, seen, memory, settings)) {
        toDisable.push_back({i, disableWhy(inARow, seen.failureClass, settings)});
      } else {
        for (const std::string& model : channel.GetModels()) {
          ++serving[model];
        }
      }
    } else if (channel.Status == 3 && reenableAllows(channel, memory, settings)) {
      if (!seen.success) {
        // No entry is written, which ends the streak: with reenableAfter 2, success, failure,
        // success leaves a count of 1 and the channel stays at 3.
        continue;
      }
      const std::size_t inARow = countOf(memory.successesInARow, channel.Id) + 1;
      // Stored even when the threshold is reached: the enable notice reads it below, and if the
      // write fails the streak is still there for the next sweep.
      plan.memory.successesInARow[channel.Id] = inARow;
      if (inARow >= settings.reenableAfter) {
        toEnable.push_back(i);
        // The channel counts as serving before its write, so a candidate that shares its models
        // may go in the same sweep.
        for (const std::string& model : channel.GetModels()) {
          ++serving[model];
        }
      }
    }
  }

  // More than half of the probes of channels of status 1 failed: the sweeping host itself is
  // likely cut off. Nothing is disabled.
  if (failedOne * 2 > probedOne && !toDisable.empty()) {
    // Three failures of five hold the valve (6 > 5), two of four don't (4 > 4 is false); failures
    // of classes that don't count are included. The failure counts stay in plan.memory for a later
    // sweep that isn't held, and enablings go ahead.
    plan.valveHeld = true;
    plan.notices.push_back(valveNotice(probedOne, failedOne));
    toDisable.clear();
  }
  std::vector<std::pair<Candidate, std::string>> kept;
  if (settings.keepLast) {
    kept = guardLastChannels(channels, toDisable, std::move(serving));
  }

  // A standing notice (kept, or a dry run's change) goes out when it is new.
  auto announce = [&](std::int64_t id, std::string key, Notice notice) {
    // The key is compared with the last sweep's and stored either way. A channel without a
    // standing notice this time gets no entry, so the same notice goes out again if it comes back
    // later.
    auto before = memory.announced.find(id);
    if (before == memory.announced.end() || before->second != key) {
      plan.notices.push_back(std::move(notice));
    }
    plan.memory.announced[id] = std::move(key);
  };
  for (auto& [candidate, model] : kept) {
    const model::Channel& channel = channels[candidate.index];
    plan.kept.push_back(channel.Id);
    announce(channel.Id, "kept:" + model,
             keptNotice(channel, results[candidate.index], model, candidate.why));
  }
  for (Candidate& candidate : toDisable) {
    const model::Channel& channel = channels[candidate.index];
    Notice notice =
        disableNotice(channel, results[candidate.index], std::move(candidate.why), settings.dryRun);
    if (settings.dryRun) {
      announce(channel.Id, "would_disable", std::move(notice));
    } else {
      // The notice travels with the change instead of going into plan.notices, so it's sent only
      // if the row was really changed.
      plan.changes.push_back({candidate.index, channel.Id, 1, 3, std::move(notice)});
    }
  }
  for (std::size_t i : toEnable) {
    const model::Channel& channel = channels[i];
    Notice notice = enableNotice(channel, results[i], plan.memory.successesInARow.at(channel.Id),
                                 settings.dryRun);
    if (settings.dryRun) {
      announce(channel.Id, "would_enable", std::move(notice));
    } else {
      plan.changes.push_back({i, channel.Id, 3, 1, std::move(notice)});
    }
  }
  return plan;
}

void Settle(SweepMemory& memory, const Change& change, Written written) {
  switch (written) {
    case Written::kChanged:
      if (change.to == 3) {
        memory.disabledHere.insert(change.channelId);
      } else {
        memory.disabledHere.erase(change.channelId);
      }
      memory.failuresInARow.erase(change.channelId);
      memory.successesInARow.erase(change.channelId);
      break;
    // disabledHere stays as it was, since this process didn't make the change.
    case Written::kRefused:
      memory.failuresInARow.erase(change.channelId);
      memory.successesInARow.erase(change.channelId);
      break;
    case Written::kFailed:
      break;
  }
}

}  // namespace tessavi::fleet
