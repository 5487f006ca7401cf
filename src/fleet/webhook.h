#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace tessavi::fleet
