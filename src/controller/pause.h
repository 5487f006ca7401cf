#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "web/context.h"

// The sweeps' maintenance pause: while it lasts, sweeps probe and record as always but change no
// channel's status. It lives in the store (every instance that shares it sees it within the
// store's reading interval); without a store every route answers 409.
namespace tessavi::controller {

// The longest pause, in minutes (7 days).
inline constexpr std::int64_t kLongestPauseMinutes = 7 * 24 * 60;

// GET /api/sweeps/pause: the pause as `data`: {"paused":true,"since":<unix>,"until":<unix>,
// "user_id":<id>,"user_name":<name>}, the members other than `paused` null when there is none.
boost::asio::awaitable<void> GetSweepPause(App& app, web::Context& c);

// PUT /api/sweeps/pause with {"minutes":N} (1 to kLongestPauseMinutes; otherwise 400): pauses
// the sweeps' status changes from now for N minutes, replacing any pause there was, and records
// a "sweeps_paused" event by the signed-in operator. Answers once the store holds it (503 when it
// could not be written), with the pause as `data`.
boost::asio::awaitable<void> PauseSweeps(App& app, web::Context& c);

// DELETE /api/sweeps/pause: ends the pause (the next sweep decides as usual) and records a
// "sweeps_resumed" event when one was in effect. Answers once the store has it (503 otherwise).
boost::asio::awaitable<void> ResumeSweeps(App& app, web::Context& c);

}  // namespace tessavi::controller
