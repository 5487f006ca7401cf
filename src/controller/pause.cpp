/*
 * Reads, starts and ends the sweeps' maintenance pause held in the store. Each handler first looks
 * for the store and gives up with 409 without one. The two that change the pause wait for the
 * store's result before they record an event and answer, so a failed write leaves neither an event
 * nor a success answer. What they return as `data` is built by one helper that compares the pause
 * with a given time.
 */
#include "controller/pause.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "controller/auth.h"
#include "controller/envelope.h"
#include "json/bind.h"
#include "probe/history.h"
#include "store/pause.h"

namespace tessavi::controller {

namespace {

constexpr std::string_view kNeedsStore =
    "维护暂停需要存储库：请设置 STORE_DB（并运行 tessavi --init-store），让所有实例共享暂停状态";

struct PauseRequest {
  // Zero lies below the accepted range, so a request left at this default is refused.
  std::int64_t Minutes = 0;
};

// The pause as the routes' `data`.
json::Object pauseData(const std::optional<store::Pause>& pause, std::int64_t now) {
  // The end is exclusive: a pause until 1000 read at 1000 is already over. The time has to be
  // checked here because a pause that has run out may still be passed in.
  if (!pause || pause->until <= now) {
    return {{"paused", false},
            {"since", nullptr},
            {"until", nullptr},
            {"user_id", nullptr},
            {"user_name", nullptr}};
  }
  return {{"paused", true},
          {"since", pause->since},
          {"until", pause->until},
          {"user_id", pause->userId},
          {"user_name", pause->userName}};
}

// A Unix time as UTC "YYYY-MM-DDTHH:MM:SSZ", for the event's text.
std::string utcTime(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's own `tm`, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 20 characters, which fit the buffer with the terminator; strftime's
  // count leaves the terminator out, so the string is built from exactly the text.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// Records the pause's beginning or end as an event by the signed-in operator.
void recordPauseEvent(App& app, const web::Context& c, std::string type, std::string route,
                      std::string message) {
  fleet::Event event;
  event.time = probe::UnixNow();
  event.type = std::move(type);
  event.who = "operator";
  event.why = std::move(route);
  event.message = std::move(message);
  // With no operator in the context the user id stays 0, which the event's JSON writes as null.
  if (const auto* signedIn = c.Find<Operator>()) {
    event.userId = signedIn->id;
    event.userName = signedIn->storedName;
  }
  app.Events().Record(std::move(event));
}

}  // namespace

boost::asio::awaitable<void> GetSweepPause(App& app, web::Context& c) {
  store::Store* store = app.Stored();
  if (store == nullptr) {
    AnswerFailure(c, 409, kNeedsStore);
    co_return;
  }
  Answer(c, {{"data", pauseData(store->LastPause(), probe::UnixNow())}, {"success", true}});
}

boost::asio::awaitable<void> PauseSweeps(App& app, web::Context& c) {
  store::Store* store = app.Stored();
  if (store == nullptr) {
    AnswerFailure(c, 409, kNeedsStore);
    co_return;
  }
  auto body =
      json::Bind<PauseRequest>(c.request.body, json::Required("minutes", &PauseRequest::Minutes));
  // The order matters: `body` may be dereferenced only after `!body` has been ruled out. The upper
  // bound of 10080 minutes also keeps the multiplication by 60 below far from overflow, at 604800
  // seconds at most.
  if (!body || body->Minutes < 1 || body->Minutes > kLongestPauseMinutes) {
    AnswerFailure(c, 400,
                  fmt::format("暂停时长无效：须为 {{\"minutes\":N}}，N 是 1 到 {} 之间的整数分钟"
                              "（最长 7 天）",
                              kLongestPauseMinutes));
    co_return;
  }

  // One clock reading serves `since`, `until` and the answer, so the new pause is bound to be
  // reported as paused: its end is at least 60 seconds after `now`. For 30 minutes from 1000 the
  // end is 2800.
  const std::int64_t now = probe::UnixNow();
  store::Pause pause;
  pause.since = now;
  pause.until = now + body->Minutes * 60;
  if (const auto* signedIn = c.Find<Operator>()) {
    pause.userId = signedIn->id;
    pause.userName = signedIn->storedName;
  }
  // Must come before the event and the answer, which both state that the pause is in force.
  if (Status stored = co_await store->WritePause(pause); !stored) {
    AnswerFailure(c, 503, "维护暂停未能写入存储库，未暂停: " + stored.error().text);
    co_return;
  }

  recordPauseEvent(app, c, "sweeps_paused", "PUT /api/sweeps/pause",
                   fmt::format("暂停 {} 分钟，至 {}", body->Minutes, utcTime(pause.until)));
  Answer(c, {{"data", pauseData(pause, now)},
             {"message", fmt::format("已暂停扫描的自动状态变更 {} 分钟", body->Minutes)},
             {"success", true}});
}

boost::asio::awaitable<void> ResumeSweeps(App& app, web::Context& c) {
  store::Store* store = app.Stored();
  if (store == nullptr) {
    AnswerFailure(c, 409, kNeedsStore);
    co_return;
  }
  const std::int64_t now = probe::UnixNow();
  auto ended = co_await store->EndPause(now);
  if (!ended) {
    AnswerFailure(c, 503, "维护暂停未能在存储库中结束，仍在暂停: " + ended.error().text);
    co_return;
  }
  // The outer result tells whether the store could do it, the inner one whether there was a pause
  // to end. Finding none is a success without an event, so repeating the request adds nothing to
  // the log.
  if (!*ended) {
    Answer(c, {{"data", pauseData(std::nullopt, now)},
               {"message", "当前没有维护暂停"},
               {"success", true}});
    co_return;
  }
  // The planned end is taken from the pause that EndPause handed back, since this handler reads
  // none beforehand.
  recordPauseEvent(app, c, "sweeps_resumed", "DELETE /api/sweeps/pause",
                   fmt::format("原定暂停至 {}", utcTime((*ended)->until)));
  Answer(c, {{"data", pauseData(std::nullopt, now)},
             {"message", "已结束维护暂停，扫描恢复自动状态变更"},
             {"success", true}});
}
}  // namespace tessavi::controller
