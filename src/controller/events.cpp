#include "controller/events.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "controller/auth.h"
#include "controller/envelope.h"
#include "controller/params.h"
#include "probe/history.h"

namespace tessavi::controller {

namespace {

// A query parameter read as a whole number of at least `min`: absent (or empty) gives nullopt
// inside the result, a text of another form no result.
std::optional<std::optional<std::int64_t>> numberParameter(const web::Request& request,
                                                           std::string_view key, std::int64_t min) {
  auto text = request.Query(key);
  if (!text || text->empty()) {
    return std::optional<std::int64_t>();
  }
  auto value = ParseId(*text);
  if (!value || *value < min) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

boost::asio::awaitable<void> GetEvents(App& app, web::Context& c) {
  auto since = numberParameter(c.request, "since", 0);
  auto channel = numberParameter(c.request, "channel", 1);
  if (!since || !channel) {
    AnswerFailure(c, "无效的参数");
    co_return;
  }
  AnswerData(c, app.Events().Json(since->value_or(0), *channel));
  co_return;
}

void RecordOperatorChange(App& app, const web::Context& c,
                          const boost::asio::any_io_executor& executor, std::string_view route,
                          fleet::Event change) {
  change.time = probe::UnixNow();
  change.type = "status_changed";
  change.who = "operator";
  change.why = std::string(route);
  if (const auto* signedIn = c.Find<Operator>()) {
    change.userId = signedIn->id;
    change.userName = signedIn->storedName;
  }
  fleet::Webhook& notices = app.OperatorNotices();
  if (!notices.Enabled()) {
    app.Events().Record(std::move(change));
    return;
  }
  // The notice goes once the event has its id (with a store, from the store's thread).
  app.Events().Record(change, [&notices, executor, change](std::int64_t id) mutable {
    change.id = id;
    notices.Post(executor,
                 fleet::StatusNotice(change.newStatus == 1 ? "channel_enabled" : "channel_disabled",
                                     change));
  });
}

}  // namespace tessavi::controller
