#pragma once

// A real HTTP/1.1 server on a loopback address and a free port that stands in for an upstream
// (or a proxy) in tests. It records every request exactly as received and answers each one as
// the test's handler says, including answers that misbehave: late, dripping, cut short, endless,
// or never sent at all.
//
//   testenv::FakeUpstream up;                      // 127.0.0.1, a free port
//   up.OnRequest([](const testenv::RecordedRequest& r) {
//     return testenv::Reply::Json(401, R"({"error":"bad key"})");
//   });
//   ... send to up.BaseUrl() + "/v1/chat/completions" ...
//   EXPECT_EQ(up.Requests().at(0).Header("Authorization"), "Bearer k");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testenv {

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line: "/v1/x?a=b", or "http://host/x" through a proxy
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
  std::string head;    // the request line and header lines exactly as received, blank line included
  std::string body;    // the body's bytes (a chunked body with its framing removed)
  int connection = 0;  // which connection it came on: 1 for the first one accepted, and so on

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  // How the body goes out.
  enum class Framing {
    kLength,      // Content-Length and the body
    kChunked,     // Transfer-Encoding: chunked
    kUntilClose,  // no length; the connection closes after the body
    kCutShort,    // Content-Length of the whole body, but only its first half, then the close
    kEndless,     // chunked, the body (or 16 KiB of "x") again and again until the client leaves
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in this order
  std::string body;
  Framing framing = Framing::kLength;
  std::chrono::milliseconds delay{0};      // pause before the head goes out
  std::chrono::milliseconds dripEvery{0};  // when set, the body goes one byte at a time
  bool gzip = false;         // the body goes gzip-encoded, with Content-Encoding: gzip
  bool neverAnswer = false;  // nothing is sent; the connection stays open until the end
  bool close = false;        // the connection closes after this answer

  // An answer with Content-Type application/json.
  static Reply Json(int status, std::string body);
  // A redirect to `location`.
  static Reply Redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeUpstream {
 public:
  // Listens on `address` (127.0.0.1, or 127.0.0.2 to stand for another host) and `port`
  // (0: a free one). Until OnRequest is called every request gets DefaultReply().
  explicit FakeUpstream(std::string address = "127.0.0.1", int port = 0);
  // Closes every connection, also those that are waiting, dripping or never answering.
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // Sets the handler; it runs on the connection's own thread, possibly on several at once.
  void OnRequest(Handler handler);

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string BaseUrl() const;

  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;
  // Waits until at least `count` requests have been recorded; false when the time ran out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A successful chat-completion answer, as an upstream gives it.
  static Reply DefaultReply();

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  bool answer(int fd, const Reply& reply, const RecordedRequest& request);
  bool pause(std::chrono::milliseconds length);

  std::string address_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  std::thread acceptor_;
};

}  // namespace testenv
