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

// A scripted chat-completion stream (Reply::Stream): server-sent events, as an OpenAI-style
// upstream sends them, paced in time from the moment the head went out.
struct StreamScript {
  bool roleChunk = true;  // an early chunk holding only the role, sent with the head
  std::chrono::milliseconds firstToken{0};  // when the first content chunk goes
  int chunks = 0;                           // content chunks, one token each
  double chunksPerSecond = 50;              // their pace after the first
  std::optional<int> usage;     // a last chunk with empty choices and this usage.completion_tokens
  bool done = true;             // "data: [DONE]" at the end
  std::optional<int> cutAfter;  // the connection closes after this many content chunks
  std::optional<int> errorAfter;  // an error object comes after this many content chunks
  std::string lineEnd = "\n";     // "\r\n" for CRLF framing
  bool comments = false;          // a ": keep-alive" comment before each event
  bool multiLineData = false;     // each chunk's JSON spread over two data lines
};

struct Reply {
  // A timed piece of a body sent in pieces.
  struct Piece {
    std::chrono::microseconds at{0};  // when it goes, from the moment the head went out
    std::string bytes;
  };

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
  // When not empty, the body instead: each piece as one chunk at its time (chunked framing);
  // with `cutAfterPieces` the connection closes after the last piece, without the last chunk.
  std::vector<Piece> pieces;
  bool cutAfterPieces = false;

  // An answer with Content-Type application/json.
  static Reply Json(int status, std::string body);
  // A redirect to `location`.
  static Reply Redirect(int status, std::string location);
  // A 200 text/event-stream answer playing the script.
  static Reply Stream(const StreamScript& script);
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
  bool pauseUntil(std::chrono::steady_clock::time_point when);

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
