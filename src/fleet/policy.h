#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/channel.h"
#include "probe/failure_class.h"

// What a sweep's results mean for the channels' statuses: one pure function from the channels,
// the results, what earlier sweeps left in memory and the settings to a plan, so that every rule
// reads in one place and is tested without a socket or a database.
namespace tessavi::fleet {

// The rules of automatic changes (the SWEEP_* settings).
struct PolicySettings {
  // Failed sweeps in a row, of the classes that count, before a channel of status 1 is set to 3;
  // 0: nothing is ever disabled.
  std::size_t disableAfter = 0;
  // Whether rate_limited counts among the failures (otherwise it neither adds nor resets).
  bool countRateLimits = false;
  // Classes that disable after one failed sweep, while disableAfter is not 0.
  std::array<bool, probe::kFailureClassCount> atOnce{};
  // Which channels of status 3 are set back to 1 after reenableAfter successful sweeps in a row:
  // none, those this process disabled, all.
  enum class Reenable { kOff, kOwn, kAll } reenable = Reenable::kOff;
  std::size_t reenableAfter = 2;
  // Never disable a channel whose going would leave a model of its list without a channel of
  // status 1.
  bool keepLast = true;
  // Decide and report, but write nothing.
  bool dryRun = false;

  // The defaults: auth and quota at once.
  PolicySettings();
  bool AtOnce(probe::FailureClass c) const { return atOnce.at(static_cast<std::size_t>(c)); }
};

// What a sweep keeps of one channel's probe.
struct ProbeSeen {
  bool success = false;
  probe::FailureClass failureClass = probe::FailureClass::kOk;
  std::int64_t milliseconds = 0;
  std::string message;  // kept only where the sweep may disable the channel (MayDisable)
};

// What sweeps remember between them (in this process's memory only).
struct SweepMemory {
  std::unordered_map<std::int64_t, std::size_t> failuresInARow;   // channels of status 1
  std::unordered_map<std::int64_t, std::size_t> successesInARow;  // channels of status 3
  std::unordered_set<std::int64_t> disabledHere;                  // set to 3 by this process
  // Channels whose standing notice (kept as the last channel of a model, or a change a dry run
  // would make) went out: it is not repeated while it stands.
  std::unordered_map<std::int64_t, std::string> announced;
};

// One notice of a sweep, as the process log, the webhook and the event log tell it.
struct Notice {
  // The event's type: "status_changed", "would_disable", "would_enable", "valve_held",
  // "kept_last".
  std::string type;
  // The webhook's `event`: "channel_disabled", "channel_enabled", "channel_would_disable",
  // "channel_would_enable", "sweep_mostly_failed", "channel_kept".
  std::string webhookEvent;
  std::string logLine;         // without the time; outside text already made log-safe
  std::int64_t channelId = 0;  // 0 for the sweep's own notices
  std::string channelName;
  std::int64_t oldStatus = 0;  // 0 where no status is concerned
  std::int64_t newStatus = 0;
  std::string why;
  // The class of the failure that decided it; empty for successes and the sweep's own notices.
  std::string failureClass;
  std::string message;  // the last probe's message, cut to probe::kKeptMessageBytes
  // For the valve: the probes of channels of status 1, and how many of them failed.
  std::size_t probed = 0;
  std::size_t failed = 0;
};

// A status change to make: one guarded UPDATE from `from` (the status the sweep saw) to `to`, so
// that a change someone made meanwhile wins.
struct Change {
  std::size_t index = 0;  // of the channel and its result
  std::int64_t channelId = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  Notice notice;  // sent once the change is made
};

struct Plan {
  std::vector<Change> changes;     // to write (none in a dry run)
  std::vector<Notice> notices;     // to send whatever the writes do: valve, kept, dry run
  std::vector<std::int64_t> kept;  // channels not disabled as the last of a model
  SweepMemory memory;              // the memory after this sweep, before its writes settle
  std::size_t probed = 0;
  std::size_t failed = 0;
  bool valveHeld = false;
};

// Whether a failure of class `c` counts towards disabling.
bool Counts(probe::FailureClass c, const PolicySettings& settings);

// Whether this sweep may disable `channel` on `seen` (its message is then worth keeping).
bool MayDisable(const model::Channel& channel, const ProbeSeen& seen, const SweepMemory& memory,
                const PolicySettings& settings);

// The plan of one sweep: `results[i]` is the probe of `channels[i]` (channels of status 1 and
// 3). Counting: a success of a channel of status 1 clears its failures, a failure of a class that
// counts adds one, any other failure leaves the count as it is; a channel of status 3 counts its
// successes in a row, which any failure clears. A channel of status 1 whose count reaches
// disableAfter, or that failed with an at-once class, is disabled, unless the safety valve holds
// (more than half of the probes of channels of status 1 failed: nothing is disabled) or it is
// the last channel of status 1 of a model of its list after the sweep's other decisions (of
// several such channels the one with the lowest id stays). A channel of status 3 that reenable
// allows is enabled after reenableAfter successes in a row.
Plan Decide(const std::vector<model::Channel>& channels, const std::vector<ProbeSeen>& results,
            const SweepMemory& memory, const PolicySettings& settings);

// How a planned change went.
enum class Written { kChanged, kRefused, kFailed };

// The memory once `change` was written: a channel made 3 is this process's and starts counting
// afresh, so does one made 1; a change refused (the row was changed meanwhile) forgets the
// channel's counts; a failed one leaves them, so that the next sweep tries again.
void Settle(SweepMemory& memory, const Change& change, Written written);

}  // namespace tessavi::fleet
