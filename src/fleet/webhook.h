#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fleet/events.h"

namespace tessavi::httpclient {
class Client;
}

namespace tessavi::fleet {

// Notices about the fleet posted to the operators' own endpoint (WEBHOOK_URL) as JSON, in the
// background: a notice never waits for the endpoint, is tried at most three times (1 s and 5 s
// apart), and at most 100 notices wait at once (a further one is dropped with a process-log
// line). Every notice is shorter than kBodyBound; a longer one is dropped with a process-log line
// (the sweeper cuts what it sends to fit).
class Webhook {
 public:
  static constexpr std::size_t kBodyBound = 8 * 1024;

  // `url` empty: no notices are sent.
  Webhook(std::string url, httpclient::Client& client);

  bool Enabled() const { return !url_.empty(); }
  // Posts `json` on `executor`'s threads; returns at once.
  void Post(const boost::asio::any_io_executor& executor, std::string json);

 private:
  const std::string url_;
  httpclient::Client& client_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// The notice of a status change `event` ("channel_disabled" or "channel_enabled"), shorter than
// Webhook::kBodyBound, members in ascending byte order, null where a member does not apply:
// {"class":"auth","event":"channel_disabled","event_id":12,"id":17,"message":"...",
//  "name":"openai-eu","new_status":3,"old_status":1,"time":1765720800,"type":"status_changed",
//  "user_id":null,"user_name":null,"who":"sweep","why":"..."}
// (`id` and `name` are the channel's, `event_id` the event's). The message is cut first, then the
// other texts, when their escapes would make the notice too long.
std::string StatusNotice(std::string_view event, const Event& change);

}  // namespace tessavi::fleet
