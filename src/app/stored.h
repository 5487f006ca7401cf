#pragma once

#include <cstdint>
#include <vector>

#include "fleet/events.h"
#include "fleet/policy.h"
#include "probe/history.h"
#include "store/record.h"
#include "store/rollup.h"

// What the store keeps, made of the application's types, and back.
namespace tessavi {

store::Record ToRecord(std::int64_t channelId, const probe::ProbeHistory::Entry& entry);
// A class or kind the build does not know (written by a newer one) reads as "other" and
// "probe".
probe::ProbeHistory::Entry ToEntry(store::Record record);

// What a result is to the rollups: probes (by hand and by sweeps) count towards uptime, those
// that met a rate limit apart; measurements give their time to the first token and speed;
// the probes of single models are left out.
store::RollupAs RollupAsOf(const store::Record& record);
// The same for an entry of the in-memory history.
store::RollupAs RollupAsOf(const probe::ProbeHistory::Entry& entry);
// An event as the store keeps it, and back.
store::EventRecord ToEventRecord(fleet::Event event);
fleet::Event ToEvent(store::EventRecord record);

// The sweeps' memory as the store's rows (one per channel with something to remember, by
// increasing channel id), and back; the standing notices stay in the process.
std::vector<store::SweepCount> ToSweepCounts(const fleet::SweepMemory& memory);
fleet::SweepMemory ToSweepMemory(const std::vector<store::SweepCount>& counts);

// The rows that turn the store's `kept` memory into `now`: those to write, and the channels
// whose rows go.
struct SweepMemoryChange {
  std::vector<store::SweepCount> changed;
  std::vector<std::int64_t> cleared;
};
SweepMemoryChange SweepMemoryDifference(const fleet::SweepMemory& kept,
                                        const fleet::SweepMemory& now);

}  // namespace tessavi
