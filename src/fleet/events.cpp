/*
 * Keeps a bounded log of events in memory and renders it as JSON. Record trims an event's texts,
 * then either numbers and keeps the event itself or, once Follow has installed a writer, passes it
 * on; in that mode events enter the log through Adopt. Both ways end in keepLocked, which counts
 * the bytes and evicts from the front. The mutex guards the deque, the last id and the byte count,
 * but not the writer, which is why Follow has to run before other threads use the log.
 */
#include "fleet/events.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/writer.h"
#include "probe/history.h"
#include "probe/probe.h"

namespace tessavi::fleet {

namespace {

void cut(std::string& text, std::size_t limit) {
  if (text.size() > limit) {
    text = probe::CutAtCharacter(text, limit);
  }
  // Done for short texts as well, because the budget counts a string's capacity and not its
  // length.
  text.shrink_to_fit();
}

void intOrNull(json::Writer& w, std::int64_t value) {
  if (value != 0) {
    w.Int(value);
  } else {
    w.Null();
  }
}

void textOrNull(json::Writer& w, std::string_view text) {
  if (!text.empty()) {
    w.String(text);
  } else {
    w.Null();
  }
}

void appendEvent(std::string& out, const Event& e) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("channel_id");
  intOrNull(w, e.channelId);
  w.Key("channel_name");
  // The name depends on the channel id: with id 0 it is written as null even if a name was filled
  // in.
  textOrNull(w, e.channelId != 0 ? std::string_view(e.channelName) : std::string_view());
  w.Key("class");
  textOrNull(w, e.failureClass);
  w.Key("id").Int(e.id);
  w.Key("message");
  textOrNull(w, e.message);
  w.Key("new_status");
  intOrNull(w, e.newStatus);
  w.Key("old_status");
  intOrNull(w, e.oldStatus);
  w.Key("time").Int(e.time);
  w.Key("type").String(e.type);
  w.Key("user_id");
  intOrNull(w, e.userId);
  w.Key("user_name");
  // Tested by id and not by text, so an operator whose stored name is empty gets "" and not null.
  if (e.userId != 0) {
    w.String(e.userName);
  } else {
    w.Null();
  }
  w.Key("who").String(e.who);
  w.Key("why");
  textOrNull(w, e.why);
  w.EndObject();
}

}  // namespace

std::string EventJson(const Event& event) {
  std::string out;
  appendEvent(out, event);
  return out;
}

EventLog::EventLog(std::size_t mostEvents, std::size_t budgetBytes)
    : most_(std::max<std::size_t>(1, mostEvents)), budget_(budgetBytes) {}

std::size_t EventLog::cost(const Event& e) {
  // The event itself, its share of the deque, and each text's own buffer when it has one.
  std::size_t bytes = sizeof(Event) + 8;
  for (const std::string* text :
       {&e.type, &e.channelName, &e.who, &e.userName, &e.why, &e.failureClass, &e.message}) {
    // A capacity up to 15 counts as having no separate buffer; one of 100 adds 116 bytes.
    if (text->capacity() > 15) {
      bytes += text->capacity() + 16;
    }
  }
  return bytes;
}

// The caller must hold `mutex_`. The cost is taken before the move, which would otherwise leave
// emptied strings to measure.
void EventLog::keepLocked(Event event) {
  bytes_ += cost(event);
  events_.push_back(std::move(event));
  // The newest event stays even when it alone is over the budget.
  while (events_.size() > most_ || (bytes_ > budget_ && events_.size() > 1)) {
    // Deducted before the pop, which destroys the event the cost is read from.
    bytes_ -= cost(events_.front());
    events_.pop_front();
  }
}

std::int64_t EventLog::Record(Event event, Numbered numbered) {
  if (event.time == 0) {
    event.time = probe::UnixNow();
  }
  // The cuts come before the branch, so the writer of a store receives the shortened texts too.
  cut(event.channelName, kTextBytes);
  cut(event.userName, kTextBytes);
  cut(event.why, kTextBytes);
  cut(event.message, probe::kKeptMessageBytes);
  if (write_) {
    // Any id the caller set is dropped, and `numbered` travels with the event instead of being
    // called here.
    event.id = 0;
    write_(std::move(event), std::move(numbered));
    return 0;
  }
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    event.id = ++lastId_;
    id = event.id;
    keepLocked(std::move(event));
  }
  // Called after the lock is released, so the callback may use the log again; std::mutex can't be
  // locked twice by one thread.
  if (numbered) {
    numbered(id);
  }
  return id;
}

void EventLog::Follow(std::function<void(Event, Numbered)> write) {
  write_ = std::move(write);
}

void EventLog::Adopt(std::vector<Event> events) {
  std::lock_guard lock(mutex_);
  for (Event& event : events) {
    // Makes overlapping batches harmless: with 5 as the last id, a batch of 4, 5, 6 adds only 6.
    // It also drops an id that arrives after a higher one, hence the need for ordered input.
    if (event.id <= lastId_) {
      continue;
    }
    lastId_ = event.id;
    keepLocked(std::move(event));
  }
}

std::string EventLog::Json(std::int64_t since, std::optional<std::int64_t> channel) const {
  std::string out = "[";
  std::lock_guard lock(mutex_);
  bool first = true;
  // Ids grow towards the back, so the walk from the newest can stop at the first id not above
  // `since`: with ids 1 to 9 and `since` 6 it visits 9, 8 and 7.
  for (auto e = events_.rbegin(); e != events_.rend() && e->id > since; ++e) {
    if (channel && e->channelId != *channel) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    appendEvent(out, *e);
  }
  out += ']';
  return out;
}

std::size_t EventLog::Size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::size_t EventLog::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tessavi::fleet
