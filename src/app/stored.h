#pragma once

#include <cstdint>

#include "probe/history.h"
#include "store/record.h"

// A history entry as the store keeps it, and back.
namespace tessavi {

store::Record ToRecord(std::int64_t channelId, const probe::ProbeHistory::Entry& entry);
// A class or kind the build does not know (written by a newer one) reads as "other" and
// "probe".
probe::ProbeHistory::Entry ToEntry(store::Record record);

}  // namespace tessavi
