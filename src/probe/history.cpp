/*
 * Keeps each channel's recent results in time order, limited by a count per channel and an
 * estimated byte budget across all channels, and writes them as JSON. Record and Restore both
 * shorten the message and pass the entry to placeLocked, which inserts it, counts it and trims;
 * Record also notifies observer_. The Locked methods rely on their caller holding mutex_. The
 * totals bytes_ and entries_ must move with every insertion and removal.
 */
#include "probe/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>

#include "json/writer.h"
#include "probe/probe.h"

namespace tessavi::probe {

std::string_view KindName(ProbeHistory::Kind kind) {
  switch (kind) {
    case ProbeHistory::Kind::kProbe:
      return "probe";
    case ProbeHistory::Kind::kSpeed:
      return "speed";
    case ProbeHistory::Kind::kModel:
      return "model";
  }
  return "probe";
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A limit of 0 is raised to 1, since trimming to 0 would drop every entry as soon as it was
// placed.
ProbeHistory::ProbeHistory(std::size_t perChannel, std::size_t budgetBytes)
    : budget_(budgetBytes), perChannel_(std::max<std::size_t>(1, perChannel)) {}

// An estimate, which must come out the same when an entry is added and when it is removed, or
// bytes_ drifts. A message of capacity 100 adds 116 bytes; one of capacity 15 or less adds none.
std::size_t ProbeHistory::cost(const Entry& e) {
  // The entry itself, its share of the deque, and the message's own buffer when it has one.
  return sizeof(Entry) + 8 + (e.message.capacity() > 15 ? e.message.capacity() + 16 : 0);
}

void ProbeHistory::trimLocked(std::deque<Entry>& entries) {
  while (entries.size() > perChannel_) {
    // Charged off before the pop, while the entry can still be read. The front is the oldest.
    bytes_ -= cost(entries.front());
    --entries_;
    entries.pop_front();
  }
}

void ProbeHistory::Record(std::int64_t channelId, Entry entry) {
  if (entry.message.size() > kMessageBytes) {
    entry.message = CutAtCharacter(entry.message, kMessageBytes);
  }
  // The cost counts capacity, not length, so spare room is given back first.
  entry.message.shrink_to_fit();
  // Called before the lock is taken, so a slow observer does not hold up readers. It sees the
  // shortened message, and the entry is not yet in the history.
  if (observer_) {
    observer_(channelId, entry);
  }
  std::lock_guard lock(mutex_);
  placeLocked(channelId, std::move(entry));
}

void ProbeHistory::Restore(std::int64_t channelId, Entry entry) {
  if (entry.message.size() > kMessageBytes) {
    entry.message = CutAtCharacter(entry.message, kMessageBytes);
  }
  entry.message.shrink_to_fit();
  std::lock_guard lock(mutex_);
  placeLocked(channelId, std::move(entry));
}

void ProbeHistory::placeLocked(std::int64_t channelId, Entry entry) {
  auto& entries = byChannel_[channelId];
  bytes_ += cost(entry);
  ++entries_;
  // Usually the newest: found at once from the back.
  auto at = entries.end();
  // Entries of equal time keep their order of arrival: a new 20 placed among 10, 20, 30 goes after
  // the old 20.
  while (at != entries.begin() && std::prev(at)->time > entry.time) {
    --at;
  }
  entries.insert(at, std::move(entry));
  // In a full channel, an entry older than the rest lands at the front and is dropped again at
  // once.
  trimLocked(entries);
  // Over the budget: every channel keeps fewer, until it fits again.
  while (bytes_ > budget_ && perChannel_ > 1) {
    // The lowered limit stays in force for later entries too. It stops at 1, even if the bytes are
    // still over the budget.
    --perChannel_;
    for (auto& [id, kept] : byChannel_) {
      trimLocked(kept);
    }
  }
}

std::string ProbeHistory::Json() const {
  std::lock_guard lock(mutex_);
  // Ids in ascending order of their text, as every JSON object of the service is written.
  std::map<std::string, const std::deque<Entry>*> ordered;
  for (const auto& [id, entries] : byChannel_) {
    if (!entries.empty()) {
      ordered.emplace(std::to_string(id), &entries);
    }
  }
  std::string out;
  out.reserve(entries_ * 48 + ordered.size() * 12 + 2);
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [id, entries] : ordered) {
    w.Key(id);
    writeEntries(w, *entries);
  }
  w.EndObject();
  return out;
}

std::string ProbeHistory::Json(std::int64_t channelId) const {
  std::lock_guard lock(mutex_);
  std::string out;
  json::Writer w(out);
  const auto at = byChannel_.find(channelId);
  if (at == byChannel_.end()) {
    // An unknown channel gives an empty array, so the result is still valid JSON.
    w.BeginArray().EndArray();
    return out;
  }
  out.reserve(at->second.size() * 48 + 2);
  writeEntries(w, at->second);
  return out;
}

std::vector<ProbeHistory::Entry> ProbeHistory::Of(std::int64_t channelId) const {
  std::lock_guard lock(mutex_);
  const auto at = byChannel_.find(channelId);
  if (at == byChannel_.end()) {
    return {};
  }
  return {at->second.begin(), at->second.end()};
}

// An entry is an array read by position, for example [1700000000,1,250,"","ok","probe",null,null],
// so the order of the writes is the format.
void ProbeHistory::writeEntries(json::Writer& w, const std::deque<Entry>& entries) {
  w.BeginArray();
  for (const Entry& e : entries) {
    w.BeginArray().Int(e.time).Int(e.success ? 1 : 0).Int(e.milliseconds).String(e.message);
    w.String(Name(e.failureClass)).String(KindName(e.kind));
    // A negative value stands for no figure and becomes null; 0 is written as a real 0.
    if (e.ttftMs >= 0) {
      w.Int(e.ttftMs);
    } else {
      w.Null();
    }
    if (e.tokensPerSecond >= 0) {
      // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
      w.Double(std::round(static_cast<double>(e.tokensPerSecond) * 10) / 10);
    } else {
      w.Null();
    }
    w.EndArray();
  }
  w.EndArray();
}

void ProbeHistory::ForEach(
    const std::function<void(std::int64_t channelId, const Entry& entry)>& visit) const {
  // The lock is held throughout, so visit must not call methods here that take it, and should be
  // quick.
  std::lock_guard lock(mutex_);
  for (const auto& [id, entries] : byChannel_) {
    for (const Entry& e : entries) {
      visit(id, e);
    }
  }
}

std::size_t ProbeHistory::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t ProbeHistory::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ProbeHistory::PerChannel() const {
  std::lock_guard lock(mutex_);
  // May be below the constructor's figure once the budget has forced it down.
  return perChannel_;
}

}  // namespace tessavi::probe
