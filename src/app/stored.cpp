#include "app/stored.h"

#include <string>
#include <utility>

namespace tessavi {

namespace {

probe::ProbeHistory::Kind kindOf(std::string_view name) {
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

store::RollupAs RollupAsOf(const store::Record& record) {
  if (record.kind == probe::KindName(probe::ProbeHistory::Kind::kProbe)) {
    return record.className == probe::Name(probe::FailureClass::kRateLimited)
               ? store::RollupAs::kApart
               : store::RollupAs::kCounted;
  }
  if (record.kind == probe::KindName(probe::ProbeHistory::Kind::kSpeed)) {
    return store::RollupAs::kMeasured;
  }
  return store::RollupAs::kNone;
}

}  // namespace tessavi
