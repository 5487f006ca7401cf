#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app/app.h"
#include "fleet/events.h"
#include "web/context.h"

// The event log's route, and what the status routes add to the log.
namespace tessavi::controller {

// GET /api/events[?since=<event id>][&channel=<channel id>]: the events of this instance (with a
// store, of every instance sharing it) with an id above `since`, of one channel when given, newest
// first, as `data`. An empty parameter counts as absent; any other that is not a whole number
// (`since` from 0, `channel` from 1) answers "无效的参数".
boost::asio::awaitable<void> GetEvents(App& app, web::Context& c);

// Records `change`, made by the signed-in operator (the access gate's account: its id and stored
// name) through `route`, as a "status_changed" event by "operator", and posts its notice to the
// operators' webhook, on `executor`, when that is on.
void RecordOperatorChange(App& app, const web::Context& c,
                          const boost::asio::any_io_executor& executor, std::string_view route,
                          fleet::Event change);

}  // namespace tessavi::controller
