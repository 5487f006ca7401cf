// A scripted streaming upstream for the streaming measurement's benchmark (bench/speed.sh): every
// POST gets a chat-completion stream of server-sent events, chunked, paced from the moment its
// request was read: a role-only chunk at once, CHUNKS content chunks from DELAY_MS on at RATE per
// second (each one token), a usage chunk, [DONE].
//
//   tessavi-bench-stream-upstream PORT DELAY_MS CHUNKS RATE [ratelimit]      PORT 0: a free one
//
// With "ratelimit" every answer carries x-ratelimit-remaining-requests, -remaining-tokens,
// -reset-requests and -reset-tokens, and a request that does not ask for a stream (no
// "stream":true in its body, as the probe's) gets a plain chat completion at once instead, so
// that one upstream serves both the probe and the streaming measurement (bench/scrape.sh).
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections, then per stream the
// line "LATE_US": how much later than scheduled its first content chunk went out (its own share
// of any overhead). One thread per connection, keep-alive; loopback only; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Script {
  std::chrono::milliseconds delay{0};
  int chunks = 0;
  double rate = 1;
  bool rateLimit = false;
};

constexpr std::string_view kRateLimitHeaders =
    "x-ratelimit-remaining-requests: 4999\r\nx-ratelimit-remaining-tokens: 159872\r\n"
    "x-ratelimit-reset-requests: 12ms\r\nx-ratelimit-reset-tokens: 6m0s\r\n";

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

// One server-sent event as one chunk of the chunked body.
bool sendEvent(int fd, std::string_view json) {
  std::string event = "data: " + std::string(json) + "\n\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return sendAll(fd, size + event + "\r\n");
}

// Reads one request (head and Content-Length body, the body into `body`); false when the
// connection ended.
bool readRequest(int fd, std::string& buffer, std::string& body) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  std::string head = buffer.substr(0, end);
  for (auto& c : head) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  while (buffer.size() < end + 4 + length) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body.assign(buffer, end + 4, length);
  buffer.erase(0, end + 4 + length);
  return true;
}

bool stream(int fd, const Script& s) {
  auto start = Clock::now();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  if (s.rateLimit) {
    head += kRateLimitHeaders;
  }
  head += "\r\n";
  if (!sendAll(fd, head) ||
      !sendEvent(fd, R"({"id":"s","object":"chat.completion.chunk","choices":[{"index":0,)"
                     R"("delta":{"role":"assistant","content":""},"finish_reason":null}]})")) {
    return false;
  }
  for (int i = 0; i < s.chunks; ++i) {
    auto at =
        start + s.delay + std::chrono::microseconds(static_cast<std::int64_t>(1e6 * i / s.rate));
    std::this_thread::sleep_until(at);
    if (i == 0) {
      auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at);
      std::printf("%lld\n", static_cast<long long>(late.count()));
      std::fflush(stdout);
    }
    std::string chunk =
        R"({"id":"s","object":"chat.completion.chunk","choices":[{"index":0,"delta":)"
        R"({"content":"tok )" +
        std::to_string(i) + R"("},"finish_reason":)" +
        (i + 1 == s.chunks ? R"("length")" : "null") + "}]}";
    if (!sendEvent(fd, chunk)) {
      return false;
    }
  }
  std::string usage = R"({"id":"s","choices":[],"usage":{"prompt_tokens":20,"completion_tokens":)" +
                      std::to_string(s.chunks) + "}}";
  return sendEvent(fd, usage) && sendEvent(fd, "[DONE]") && sendAll(fd, "0\r\n\r\n");
}

// The answer to a request that asks for no stream (with "ratelimit" only).
bool completion(int fd) {
  constexpr std::string_view kBody =
      R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
      R"("model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":8,)"
      R"("completion_tokens":1,"total_tokens":9}})";
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(kBody.size()) + "\r\n" + std::string(kRateLimitHeaders) +
                       "\r\n" + std::string(kBody);
  return sendAll(fd, answer);
}

void serve(int fd, Script s) {
  std::string buffer, body;
  while (readRequest(fd, buffer, body)) {
    bool streams = !s.rateLimit || body.find("\"stream\":true") != std::string::npos;
    if (!(streams ? stream(fd, s) : completion(fd))) {
      break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string_view(argv[5]) == "ratelimit")) {
    std::fprintf(stderr, "usage: %s PORT DELAY_MS CHUNKS RATE [ratelimit]\n", argv[0]);
    return 2;
  }
  Script script{std::chrono::milliseconds(std::atoi(argv[2])), std::atoi(argv[3]),
                std::atof(argv[4]), argc == 6};
  if (script.chunks < 1 || script.rate <= 0) {
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd, script).detach();
  }
}
