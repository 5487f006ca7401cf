/*
 * Converts probe results, events and sweep counters between the application's types and the
 * store's rows. Probe kinds and failure classes cross as their names and are looked up again on
 * the way back, so renaming one changes how stored rows read. Sweep memory goes through one merge
 * by channel id, on which both the row list and the difference between two memories are built.
 */
#include "app/stored.h"

#include <map>
#include <string>
#include <utility>

namespace tessavi {

namespace {

probe::ProbeHistory::Kind kindOf(std::string_view name) {
  // A new kind must be added to this list too, or its stored name reads back as kProbe.
  for (auto kind : {probe::ProbeHistory::Kind::kProbe, probe::ProbeHistory::Kind::kSpeed,
                    probe::ProbeHistory::Kind::kModel}) {
    if (probe::KindName(kind) == name) {
      return kind;
    }
  }
  return probe::ProbeHistory::Kind::kProbe;
}

}  // namespace

store::Record ToRecord(std::int64_t channelId, const probe::ProbeHistory::Entry& entry) {
  store::Record r;
  r.channelId = channelId;
  r.time = entry.time;
  r.kind = std::string(probe::KindName(entry.kind));
  r.className = std::string(probe::Name(entry.failureClass));
  r.ok = entry.success;
  r.milliseconds = entry.milliseconds;
  r.ttftMs = entry.ttftMs;
  r.tokensPerSecond = entry.tokensPerSecond;
  r.message = entry.message;
  return r;
}

// Taken by value so that the message can be moved out; the kind and class names are only read.
probe::ProbeHistory::Entry ToEntry(store::Record record) {
  probe::ProbeHistory::Entry e;
  e.time = record.time;
  e.success = record.ok;
  e.milliseconds = record.milliseconds;
  e.message = std::move(record.message);
  e.failureClass = probe::ParseFailureClass(record.className).value_or(probe::FailureClass::kOther);
  e.kind = kindOf(record.kind);
  e.ttftMs = record.ttftMs;
  e.tokensPerSecond = record.tokensPerSecond;
  return e;
}

store::RollupAs RollupAsOf(const probe::ProbeHistory::Entry& entry) {
  switch (entry.kind) {
    case probe::ProbeHistory::Kind::kProbe:
      return entry.failureClass == probe::FailureClass::kRateLimited ? store::RollupAs::kApart
                                                                     : store::RollupAs::kCounted;
    case probe::ProbeHistory::Kind::kSpeed:
      return store::RollupAs::kMeasured;
    case probe::ProbeHistory::Kind::kModel:
      return store::RollupAs::kNone;
  }
  return store::RollupAs::kNone;
}

// Compares the stored names directly, without building an entry, so a change to the rule must be
// made in both overloads.
store::RollupAs RollupAsOf(const store::Record& record) {
  if (record.kind == probe::KindName(probe::ProbeHistory::Kind::kProbe)) {
    return record.className == probe::Name(probe::FailureClass::kRateLimited)
               ? store::RollupAs::kApart
               : store::RollupAs::kCounted;
  }
  if (record.kind == probe::KindName(probe::ProbeHistory::Kind::kSpeed)) {
    return store::RollupAs::kMeasured;
  }
  // Single-model probes end here, and so does a kind name this build does not know: kindOf's
  // fallback to kProbe is not applied.
  return store::RollupAs::kNone;
}

// A field added to events must be copied here and in ToEvent, or it is lost on the round trip.
store::EventRecord ToEventRecord(fleet::Event event) {
  store::EventRecord r;
  r.id = event.id;
  r.time = event.time;
  r.type = std::move(event.type);
  r.channelId = event.channelId;
  r.channelName = std::move(event.channelName);
  r.oldStatus = event.oldStatus;
  r.newStatus = event.newStatus;
  r.who = std::move(event.who);
  r.userId = event.userId;
  r.userName = std::move(event.userName);
  r.why = std::move(event.why);
  r.failureClass = std::move(event.failureClass);
  r.message = std::move(event.message);
  return r;
}

fleet::Event ToEvent(store::EventRecord record) {
  fleet::Event e;
  e.id = record.id;
  e.time = record.time;
  e.type = std::move(record.type);
  e.channelId = record.channelId;
  e.channelName = std::move(record.channelName);
  e.oldStatus = record.oldStatus;
  e.newStatus = record.newStatus;
  e.who = std::move(record.who);
  e.userId = record.userId;
  e.userName = std::move(record.userName);
  e.why = std::move(record.why);
  e.failureClass = std::move(record.failureClass);
  e.message = std::move(record.message);
  return e;
}

namespace {

// Merges both counters and the disabled set: a channel with 3 failures that is also in
// disabledHere gets one row holding both.
std::map<std::int64_t, store::SweepCount> countsByChannel(const fleet::SweepMemory& memory) {
  std::map<std::int64_t, store::SweepCount> rows;
  // Calling this creates the row, so the zero checks below must come first, or channels with
  // nothing to remember would get one.
  auto row = [&](std::int64_t id) -> store::SweepCount& {
    auto& r = rows[id];
    r.channelId = id;
    return r;
  };
  for (const auto& [id, n] : memory.failuresInARow) {
    if (n > 0) {
      row(id).failures = static_cast<std::int64_t>(n);
    }
  }
  for (const auto& [id, n] : memory.successesInARow) {
    if (n > 0) {
      row(id).successes = static_cast<std::int64_t>(n);
    }
  }
  for (std::int64_t id : memory.disabledHere) {
    row(id).disabledBySweep = true;
  }
  return rows;
}

}  // namespace

std::vector<store::SweepCount> ToSweepCounts(const fleet::SweepMemory& memory) {
  std::vector<store::SweepCount> out;
  for (auto& [id, row] : countsByChannel(memory)) {
    out.push_back(row);
  }
  return out;
}

fleet::SweepMemory ToSweepMemory(const std::vector<store::SweepCount>& counts) {
  fleet::SweepMemory m;
  for (const store::SweepCount& c : counts) {
    // Only positive counts are restored, which also keeps a negative one from turning into a huge
    // std::size_t.
    if (c.failures > 0) {
      m.failuresInARow[c.channelId] = static_cast<std::size_t>(c.failures);
    }
    if (c.successes > 0) {
      m.successesInARow[c.channelId] = static_cast<std::size_t>(c.successes);
    }
    if (c.disabledBySweep) {
      m.disabledHere.insert(c.channelId);
    }
  }
  return m;
}

// With channel 1 at 2 failures and channel 2 disabled in `kept`, and channel 1 at 3 failures and
// channel 3 at 1 success in `now`, rows 1 and 3 are changed and 2 is cleared. A channel whose
// counters all fell to zero has no row in `after`, so it is cleared, not written as zeros.
SweepMemoryChange SweepMemoryDifference(const fleet::SweepMemory& kept,
                                        const fleet::SweepMemory& now) {
  const auto before = countsByChannel(kept);
  const auto after = countsByChannel(now);
  SweepMemoryChange change;
  for (const auto& [id, row] : after) {
    auto was = before.find(id);
    if (was == before.end() || !(was->second == row)) {
      change.changed.push_back(row);
    }
  }
  for (const auto& [id, row] : before) {
    if (!after.contains(id)) {
      change.cleared.push_back(id);
    }
  }
  return change;
}

}  // namespace tessavi
