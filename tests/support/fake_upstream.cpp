/*
 * Runs a scripted HTTP/1.1 server on a real socket, so a test can see what a client sent and
 * choose what it gets back, slow, endless or broken-off answers included. One thread accepts
 * connections and starts a thread for each, which reads a request, records it, asks the handler
 * for a Reply, sends that and goes on to the next request. A mutex guards the shared requests,
 * handler and open sockets. One condition variable both announces requests and cuts waits short
 * when the destructor sets the stop flag.
 */
#include "fake_upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "test_text.h"

namespace testenv {

namespace {

// Checked before each read, so a buffer can pass it by one read of up to 16 KiB. It stops a peer
// that never ends its head or line.
constexpr std::size_t kMaxHead = 64 * 1024;

// Strips spaces and tabs only; the result points into the caller's text and lives no longer than
// that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Statuses not listed still get a word, so a test may use any number.
const char* reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string gzipped(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 asks zlib for a gzip wrapper instead of its own, as
  // "Content-Encoding: gzip" needs.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Sized from zlib's upper bound so that a single deflate call can finish; anything but
  // Z_STREAM_END below is an error.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has gone
// into a failed send, where SIGPIPE would end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false at the end of the stream or on an error.
bool readMore(int fd, std::string& buffer) {
  char chunk[16 * 1024];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) {
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Takes `count` bytes from the front of `buffer`, reading more as needed.
bool take(int fd, std::string& buffer, std::size_t count, std::string& out) {
  while (buffer.size() < count) {
    if (!readMore(fd, buffer)) {
      return false;
    }
  }
  // Appends to `out`, which lets the chunks of a body collect in one string. Bytes beyond `count`
  // stay in the buffer for the next reader.
  out.append(buffer, 0, count);
  buffer.erase(0, count);
  return true;
}

// Takes one line without its CRLF, reading more until it is complete; false when the stream ends
// first or the buffer outgrows kMaxHead.
bool takeLine(int fd, std::string& buffer, std::string& line) {
  std::size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !readMore(fd, buffer)) {
      return false;
    }
  }
  line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return true;
}

// Leaves only the decoded data in `body`: "5\r\nhello\r\n0\r\n\r\n" gives "hello". The trailer is
// read too, otherwise it would be taken for the start of the next request.
bool readChunkedBody(int fd, std::string& buffer, std::string& body) {
  for (;;) {
    std::string line;
    if (!takeLine(fd, buffer, line)) {
      return false;
    }
    std::size_t size = 0;
    try {
      // Stops at the first character that is not a hex digit, so "1a;name=x" gives 26; a line
      // without a number throws and ends the connection.
      size = std::stoul(line, nullptr, 16);
    } catch (const std::exception&) {
      return false;
    }
    if (size == 0) {
      break;
    }
    // The CRLF after a chunk is not part of its size, so it is taken into a string of its own and
    // kept out of the body.
    std::string crlf;
    if (!take(fd, buffer, size, body) || !take(fd, buffer, 2, crlf)) {
      return false;
    }
  }
  for (;;) {  // trailer lines up to the blank line
    std::string line;
    if (!takeLine(fd, buffer, line)) {
      return false;
    }
    if (line.empty()) {
      return true;
    }
  }
}

// Parses the head of `r` (already in r.head) into its method, target, version and headers.
bool parseHead(RecordedRequest& r) {
  // Counts on the head ending in its blank line, as serve() cuts it: each search for "\r\n" below
  // then finds one.
  std::string_view rest(r.head);
  auto lineEnd = rest.find("\r\n");
  std::string_view requestLine = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);
  // Splits at the first and the last space, so a target with spaces in it is recorded whole. One
  // space alone means a part is missing and the request is refused.
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) {
    return false;
  }
  r.method = requestLine.substr(0, sp1);
  r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = requestLine.substr(sp2 + 1);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (line.empty()) {
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Compares names without regard to case and gives the first match; later ones of the same name are
// found only in `headers`.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (testenv::EqualsIgnoringCase(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

Reply Reply::Json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

namespace {

// One event of the script: optional comment, its data line(s), the blank line.
std::string streamEvent(const StreamScript& script, std::string_view json) {
  const std::string& end = script.lineEnd;
  std::string event;
  // A line that begins with a colon is a comment in an event stream, which a client has to skip.
  if (script.comments) {
    event += ": keep-alive" + end;
  }
  // Cuts after the first comma: {"a":1,"b":2} goes out as two data lines, {"a":1, and "b":2}. A
  // client joins them with a newline, which JSON allows at that place. "[DONE]" has no comma and
  // stays on one line.
  if (std::size_t comma = json.find(','); script.multiLineData && comma != std::string::npos) {
    std::size_t half = comma + 1;
    event += fmt::format("data: {}{}data: {}{}", json.substr(0, half), end, json.substr(half), end);
  } else {
    event += fmt::format("data: {}{}", json, end);
  }
  return event + end;
}

// One token of the answer; the last one carries finish_reason "length", those before it null. The
// doubled braces are fmt's escape for single ones.
std::string contentChunk(int index, bool last) {
  return fmt::format(
      R"({{"id":"chatcmpl-s","object":"chat.completion.chunk","choices":[{{"index":0,)"
      R"("delta":{{"content":"tok{} "}},"finish_reason":{}}}]}})",
      index, last ? R"("length")" : "null");
}

}  // namespace

// Turns the script into timed pieces and sends nothing itself; answer() plays them, counting each
// time from the moment it starts on the pieces.
Reply Reply::Stream(const StreamScript& script) {
  Reply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  reply.framing = Framing::kChunked;
  using std::chrono::microseconds;
  auto add = [&](microseconds at, std::string bytes) {
    reply.pieces.push_back(Piece{at, std::move(bytes)});
  };
  if (script.roleChunk) {
    add(microseconds{0},
        streamEvent(script, R"({"id":"chatcmpl-s","object":"chat.completion.chunk","choices":)"
                            R"([{"index":0,"delta":{"role":"assistant","content":""},)"
                            R"("finish_reason":null}]})"));
  }
  const microseconds first = script.firstToken;
  // Microseconds between chunks, 20000 for 50 a second; a rate of 0 puts all of them at the first
  // token's time.
  const double step = script.chunksPerSecond > 0 ? 1e6 / script.chunksPerSecond : 0;
  microseconds at = first;
  for (int i = 0; i < script.chunks; ++i) {
    // Computed from the index instead of adding up steps, so rounding does not accumulate. With
    // the first token at 200 ms and 50 a second, chunk 3 is due at 260 ms.
    at = first + microseconds(static_cast<std::int64_t>(step * i));
    // The error takes the place of this chunk and ends the script without usage or [DONE], but the
    // HTTP body still ends properly. When both are set to the same index, the error wins over the
    // cut.
    if (script.errorAfter && i == *script.errorAfter) {
      add(at, streamEvent(script, R"({"error":{"message":"Rate limit reached for requests",)"
                                  R"("type":"requests","code":"rate_limit_exceeded"}})"));
      return reply;
    }
    if (script.cutAfter && i == *script.cutAfter) {
      // Tells answer() to close without the final empty chunk. With a cut at 0 and no role chunk
      // there are no pieces at all, so this flag alone marks the reply as a stream.
      reply.cutAfterPieces = true;
      return reply;
    }
    add(at, streamEvent(script, contentChunk(i, i + 1 == script.chunks)));
  }
  // Due together with the last token. The prompt is fixed at 20 tokens, so a usage of 10 gives a
  // total of 30.
  if (script.usage) {
    add(at,
        streamEvent(script, fmt::format(R"({{"id":"chatcmpl-s","object":"chat.completion.chunk",)"
                                        R"("choices":[],"usage":{{"prompt_tokens":20,)"
                                        R"("completion_tokens":{},"total_tokens":{}}}}})",
                                        *script.usage, *script.usage + 20)));
  }
  if (script.done) {
    add(at, streamEvent(script, "[DONE]"));
  }
  return reply;
}

// What a client gets while no handler is set.
Reply FakeUpstream::DefaultReply() {
  return Reply::Json(
      200, R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})");
}

FakeUpstream::FakeUpstream(std::string address, int port) : address_(std::move(address)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while closed connections from an earlier run still linger in
  // the kernel.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("fake upstream: bad address " + address_);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    throw std::runtime_error(fmt::format("fake upstream: cannot listen on {}:{}: {}", address_,
                                         port, std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free one; this reads back which, for BaseUrl().
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Writing to this pipe wakes the acceptor out of its poll, which has no timeout.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake upstream: pipe failed");
  }
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: first the flag, then waking and joining the acceptor so that no connection is
// added any more, then shutting down the open sockets, and only then joining their threads.
FakeUpstream::~FakeUpstream() {
  {
    // Set under the mutex so that a thread which has just checked the flag and is about to wait
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes a thread blocked in recv or send but leaves the descriptor valid; closing it
    // remains the job of serve().
    for (int fd : openFds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, which each of these threads needs for taking its socket off the
  // list.
  for (auto& t : threads_) {
    t.join();
  }
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

// Counts from the next request on; one already being answered keeps the handler it copied.
void FakeUpstream::OnRequest(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string FakeUpstream::BaseUrl() const {
  return fmt::format("http://{}:{}", address_, port_);
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Connections accepted since the start, closed ones included, so a test can tell whether a client
// reused one.
int FakeUpstream::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Counts every request since the start and returns at once if there are enough already; false when
// `limit` passes first.
bool FakeUpstream::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeUpstream::acceptLoop() {
  pthread_setname_np(pthread_self(), "fake-upstream");
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents) {
      return;
    }
    if (!(fds[0].revents & POLLIN)) {
      continue;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    int one = 1;
    // Sends small writes without delay, so dripped bytes and timed pieces leave when they are due.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // The destructor may have begun between the poll and the lock; no new thread is started then.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int connection = ++connections_;
    // Listed before its thread starts, so the destructor can reach the socket from the first
    // moment on.
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void FakeUpstream::serve(int fd, int connection) {
  pthread_setname_np(pthread_self(), "fake-upstream");
  // Lives as long as the connection: bytes read past one request are the beginning of the next.
  std::string buffer;
  while (!stopping_) {
    std::size_t end;
    bool open = true;
    while (open && (end = buffer.find("\r\n\r\n")) == std::string::npos) {
      open = buffer.size() <= kMaxHead && readMore(fd, buffer);
    }
    if (!open) {
      break;
    }
    RecordedRequest request;
    request.connection = connection;
    // Keeps the closing blank line, which parseHead needs.
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    if (!parseHead(request)) {
      break;
    }
    // Such a client holds its body back until it gets this interim answer, so it must go out
    // before the body is read.
    if (auto expect = request.Header("Expect");
        expect && testenv::EqualsIgnoringCase(*expect, "100-continue")) {
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
    }
    auto encoding = request.Header("Transfer-Encoding");
    // Chunked wins when a length is given as well; with neither, the request has no body.
    if (encoding && testenv::EqualsIgnoringCase(*encoding, "chunked")) {
      if (!readChunkedBody(fd, buffer, request.body)) {
        break;
      }
    } else if (auto length = request.Header("Content-Length")) {
      std::size_t size = 0;
      try {
        size = std::stoul(*length);
      } catch (const std::exception&) {
        break;
      }
      if (!take(fd, buffer, size, request.body)) {
        break;
      }
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // Copied under the mutex and called without it, so a handler may block or call Requests()
      // without stopping other connections. The request is recorded first, so a test sees it even
      // if no answer ever follows.
      handler = handler_;
    }
    changed_.notify_all();
    Reply reply = handler ? handler(request) : DefaultReply();
    auto connectionHeader = request.Header("Connection");
    bool clientCloses = connectionHeader && testenv::EqualsIgnoringCase(*connectionHeader, "close");
    if (!answer(fd, reply, request) || reply.close || clientCloses) {
      break;
    }
  }
  {
    // Off the list before it is closed: the kernel may give the number to another descriptor,
    // which the destructor would then shut down.
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
  }
  ::close(fd);
}

// Sleeps for `length`, or less when the server stops; false means it is stopping. New requests
// notify the same variable, but the predicate lets those pass.
bool FakeUpstream::pause(std::chrono::milliseconds length) {
  if (length.count() <= 0) {
    return !stopping_;
  }
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, length, [this] { return stopping_.load(); });
}

// Like pause() but up to a fixed moment; one already past does not wait.
bool FakeUpstream::pauseUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_until(lock, when, [this] { return stopping_.load(); });
}

// Sends the answer; false when the connection is to close afterwards.
bool FakeUpstream::answer(int fd, const Reply& reply, const RecordedRequest& request) {
  using Framing = Reply::Framing;
  // Holds the connection open in silence until the server is destroyed.
  if (reply.neverAnswer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_.load(); });
    return false;
  }
  if (!pause(reply.delay)) {
    return false;
  }

  // Compressed first, so that the length announced below is that of the bytes sent.
  std::string body = reply.gzip ? gzipped(reply.body) : reply.body;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonOf(reply.status));
  for (const auto& [name, value] : reply.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (reply.gzip) {
    head += "Content-Encoding: gzip\r\n";
  }
  switch (reply.framing) {
    case Framing::kLength:
    // Announces the full length although only half of the body will follow.
    case Framing::kCutShort:
      head += fmt::format("Content-Length: {}\r\n", body.size());
      break;
    case Framing::kChunked:
    case Framing::kEndless:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kUntilClose:
      break;
  }
  // These two framings need the close: one marks the end of the body by it, the other breaks the
  // body off.
  bool keepOpen =
      !reply.close && reply.framing != Framing::kUntilClose && reply.framing != Framing::kCutShort;
  if (!keepOpen) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  if (!sendAll(fd, head)) {
    return false;
  }
  // The answer to a HEAD has the same head, length included, but no body.
  if (request.method == "HEAD") {
    return keepOpen;
  }

  bool drip = reply.dripEvery.count() > 0;
  bool chunked = reply.framing == Framing::kChunked || reply.framing == Framing::kEndless;
  // Sends `data` as it is, or as one chunk; byte by byte when dripping.
  auto sendPiece = [&](std::string_view data) {
    auto one = [&](std::string_view piece) {
      // An empty chunk would mark the end of a chunked body, so nothing is sent for an empty
      // piece.
      if (piece.empty()) {
        return true;
      }
      if (!chunked) {
        return sendAll(fd, piece);
      }
      // The size goes first, in hex: 26 bytes are sent behind "1a". When dripping, every byte
      // becomes a chunk of size 1.
      return sendAll(fd, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    };
    if (!drip) {
      return one(data);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (!one(data.substr(i, 1)) || !pause(reply.dripEvery)) {
        return false;
      }
    }
    return true;
  };

  if (!reply.pieces.empty() || reply.cutAfterPieces) {
    const auto start = std::chrono::steady_clock::now();
    for (const Reply::Piece& piece : reply.pieces) {
      // Each time counts from `start`, so time spent sending one piece does not push back the ones
      // after it.
      if (!pauseUntil(start + piece.at) || !sendPiece(piece.bytes)) {
        return false;
      }
    }
    if (reply.cutAfterPieces) {
      // Without the final empty chunk a client can tell that a chunked stream was broken off.
      return false;
    }
    return (!chunked || sendAll(fd, "0\r\n\r\n")) && keepOpen;
  }
  switch (reply.framing) {
    case Framing::kLength:
      return sendPiece(body) && keepOpen;
    case Framing::kUntilClose:
      sendPiece(body);
      return false;
    case Framing::kCutShort:
      // Of a body of 100 bytes, 50 are sent before the connection closes.
      sendPiece(std::string_view(body).substr(0, body.size() / 2));
      return false;
    case Framing::kChunked:
      return sendPiece(body) && sendAll(fd, "0\r\n\r\n") && keepOpen;
    case Framing::kEndless: {
      // An empty body is replaced by 16 KiB of filler, since sending nothing would let the loop
      // below spin. It ends when the client goes away or the server stops.
      std::string piece = body.empty() ? std::string(16 * 1024, 'x') : body;
      while (!stopping_ && sendPiece(piece)) {
      }
      return false;
    }
  }
  return false;
}

}  // namespace testenv
