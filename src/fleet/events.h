#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessavi::fleet {

// One change of a channel's status, or one decision of a sweep about it: who made it, when and
// why. Members that do not apply stay empty (0 or ""), and are written as null.
struct Event {
  // Increasing: set by EventLog::Record, from 1; with a store, the store's (one sequence for
  // every instance), handed out when the event is written.
  std::int64_t id = 0;
  std::int64_t time = 0;  // Unix seconds; Record sets it to now when 0
  // "status_changed", "would_disable", "would_enable", "valve_held", "kept_last", or an
  // operator's maintenance pause of the sweeps: "sweeps_paused", "sweeps_resumed".
  std::string type;
  std::int64_t channelId = 0;  // 0 for events of a whole sweep (valve_held) and the pause's
  std::string channelName;     // empty where not known

  std::int64_t oldStatus = 0;  // 0 where no status is concerned
  std::int64_t newStatus = 0;
  std::string who;          // "sweep" or "operator"
  std::int64_t userId = 0;  // operators: the account's id
  std::string userName;     // operators: the account's stored user name
  // Sweeps: their reason ("kept: last channel for model X", ...); operators: the route, e.g.
  // "PUT /api/channel/:id/status".
  std::string why;
  std::string failureClass;  // sweeps: the class of the failure that decided it; empty otherwise
  std::string message;       // sweeps: the last probe message
};

// The event as one JSON object, members in ascending byte order, null where a member does not
// apply:
// {"channel_id":17,"channel_name":"openai-eu","class":"auth","id":12,"message":"...",
//  "new_status":3,"old_status":1,"time":1765720800,"type":"status_changed","user_id":null,
//  "user_name":null,"who":"sweep","why":"..."}
std::string EventJson(const Event& event);

// The last events: at most `mostEvents` and about `budgetBytes`, the oldest dropped first.
// Record cuts the texts of an event to keep it small (names and why to kTextBytes, the message
// to the probe's kept message bytes). By default those of this instance, in memory only (each
// instance behind a balancer keeps its own, and a restart forgets them). Following a store
// (Follow), the log holds what the store hands it (Adopt): every instance's events in the order
// of the store's ids, this instance's own once they are written. Thread-safe.
class EventLog {
 public:
  static constexpr std::size_t kMostEvents = 10'000;
  static constexpr std::size_t kBudgetBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kTextBytes = 1024;

  explicit EventLog(std::size_t mostEvents = kMostEvents, std::size_t budgetBytes = kBudgetBytes);

  // What is told an event's id once it has one (0: it has none yet, see Follow).
  using Numbered = std::function<void(std::int64_t id)>;

  // Keeps `event` with the next id, tells `numbered` (when set) that id at once, and returns
  // it. Following a store: hands the event and `numbered` to the store's writer instead and
  // returns 0 (its id comes with the writing).
  std::int64_t Record(Event event, Numbered numbered = {});

  // From now on (before any event is recorded), events recorded go to `write` with what to tell
  // their ids, and the log keeps only what Adopt() gives it.
  void Follow(std::function<void(Event, Numbered)> write);
  // Keeps `events` (in the order of their ids) whose ids are above those kept already.
  void Adopt(std::vector<Event> events);

  // The events with an id above `since` (all for 0), of one channel when `channel` is given,
  // newest first, as a JSON array of EventJson objects: the data of GET /api/events.
  std::string Json(std::int64_t since, std::optional<std::int64_t> channel) const;

  // Events kept, and the bytes they take as counted against the budget.
  std::size_t Size() const;
  std::size_t Bytes() const;

 private:
  static std::size_t cost(const Event& event);
  void keepLocked(Event event);

  const std::size_t most_;
  const std::size_t budget_;
  // Set before the threads start; empty without a store.
  std::function<void(Event, Numbered)> write_;
  mutable std::mutex mutex_;
  std::deque<Event> events_;  // oldest first, ids increasing
  std::int64_t lastId_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tessavi::fleet
