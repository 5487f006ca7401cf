#pragma once

#include <cstdint>

#include "probe/history.h"
#include "store/record.h"
#include "store/rollup.h"

// A history entry as the store keeps it, and back.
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

}  // namespace tessavi
