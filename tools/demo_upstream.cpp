// The demo's upstream: an OpenAI-style chat-completion endpoint on 127.0.0.1 with a dozen channel
// behaviours, one per first path segment, so that a channel whose base URL is
// http://127.0.0.1:PORT/slow behaves like a slow upstream (GET / lists them all).
//
//   tessavi-demo-upstream [PORT]      PORT 0 or absent: a free one
//
// POST /<behaviour>/v1/chat/completions answers as the behaviour says: a chat completion with
// `choices`, or with "stream":true in the body a stream of server-sent events (a role-only chunk,
// content chunks paced at the behaviour's rate, a usage chunk when stream_options.include_usage
// asks for it, [DONE]), or the failure an upstream of that kind gives. The model gpt-4-32k is
// retired everywhere (404 model_not_found), so that checking every model of a channel finds one.
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections. One thread per
// connection, at most 64 at once (more are closed at once); request heads up to 16 KiB and bodies
// up to 64 KiB; keep-alive, idle connections closed after 60 s. Ends with its parent process, so
// that a demo killed outright leaves no upstream behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kIdleSeconds = 60;
constexpr int kMaxStreamTokens = 4096;
constexpr std::string_view kRetiredModel = "gpt-4-32k";

// What an upstream of a kind answers, its successes aside.
enum class Failure {
  kNone,
  kInvalidKey,    // 401 invalid_api_key
  kNoQuota,       // 429 insufficient_quota
  kRateLimited,   // 429 rate_limit_exceeded, with the x-ratelimit-* headers
  kDown,          // 503
  kUnknownModel,  // 404 model_not_found
  kBadAnswer,     // 200 without choices
};

struct Behaviour {
  std::string_view name;  // the base URL's first path segment
  std::string_view what;  // as GET / describes it
  Failure failure = Failure::kNone;
  milliseconds answerAfter{0};  // a chat completion (or a failure) after this...
  milliseconds spread{0};       // ...plus up to this much more, varying from request to request
  milliseconds firstToken{0};   // a stream's first content chunk after this
  double tokensPerSecond = 50;  // and the others at this rate
  unsigned failEvery = 0;       // 0, or every Nth request gets a 502
  bool headroom = false;        // x-ratelimit-remaining-* and -reset-* headers on successes
};

const std::array kBehaviours{
    Behaviour{"fast", "answers in some 50 ms, reports its rate-limit headroom", Failure::kNone,
              milliseconds(30), milliseconds(50), milliseconds(150), 80, 0, true},
    Behaviour{"slow", "answers after one to two seconds", Failure::kNone, milliseconds(1000),
              milliseconds(1000), milliseconds(1200), 25},
    Behaviour{"stream-fast", "streams at some 60 tokens per second", Failure::kNone,
              milliseconds(80), milliseconds(60), milliseconds(250), 60, 0, true},
    Behaviour{"stream-slow", "streams at some 15 tokens per second", Failure::kNone,
              milliseconds(300), milliseconds(200), milliseconds(600), 15},
    Behaviour{"slow-first-token", "takes 2.5 s to its first token, then streams fast",
              Failure::kNone, milliseconds(2500), milliseconds(300), milliseconds(2500), 70},
    Behaviour{"flaky", "fails every third request with a 502", Failure::kNone, milliseconds(100),
              milliseconds(200), milliseconds(300), 40, 3},
    Behaviour{"invalid-key", "401: the key is not valid (invalid_api_key)", Failure::kInvalidKey,
              milliseconds(40), milliseconds(30)},
    Behaviour{"no-quota", "429: the quota is used up (insufficient_quota)", Failure::kNoQuota,
              milliseconds(40), milliseconds(30)},
    Behaviour{"rate-limited", "429: rate limited (rate_limit_exceeded), with x-ratelimit headers",
              Failure::kRateLimited, milliseconds(40), milliseconds(30)},
    Behaviour{"down", "503: the service is unavailable", Failure::kDown, milliseconds(20),
              milliseconds(20)},
    Behaviour{"unknown-model", "404: no model of that name (model_not_found)",
              Failure::kUnknownModel, milliseconds(40), milliseconds(30)},
    Behaviour{"bad-answer", "200, but no chat completion (no choices)", Failure::kBadAnswer,
              milliseconds(40), milliseconds(30)},
};

// Requests seen per behaviour (for the flaky one's turns, the spread and the headroom figures).
std::array<std::atomic<unsigned>, kBehaviours.size()> requestsSeen{};
std::atomic<int> connectionsOpen{0};
std::atomic<unsigned> completionIds{0};

const Behaviour* behaviourNamed(std::string_view name) {
  auto found = std::ranges::find(kBehaviours, name, &Behaviour::name);
  return found == kBehaviours.end() ? nullptr : &*found;
}

// The parts one after another (g++ 12 at -O3 warns falsely about chains of string +).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t size = 0;
  for (std::string_view part : parts) {
    size += part.size();
  }
  out.reserve(size);
  for (std::string_view part : parts) {
    out += part;
  }
  return out;
}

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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A JSON string's contents for text from a request (a model name).
std::string jsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

struct Request {
  std::string method;
  std::string target;
  std::string body;
  bool close = false;
};

enum class ReadResult { kRequest, kEnded, kTooLarge };

// Reads one request (head, then a Content-Length body) into `request`; `buffer` keeps what came
// after it on the connection.
ReadResult readRequest(int fd, std::string& buffer, Request& request) {
  auto fill = [&](std::size_t limit) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() >= kMaxHead) {
      return ReadResult::kTooLarge;
    }
    if (!fill(kMaxHead)) {
      return ReadResult::kEnded;
    }
  }
  std::string head = lower(std::string_view(buffer).substr(0, end + 2));
  std::string_view line = std::string_view(buffer).substr(0, buffer.find("\r\n"));
  auto space = line.find(' ');
  auto second = line.find(' ', space == std::string_view::npos ? 0 : space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) {
    return ReadResult::kEnded;
  }
  request.method = std::string(line.substr(0, space));
  request.target = std::string(line.substr(space + 1, second - space - 1));
  request.close =
      head.find("\r\nconnection: close\r\n") != std::string::npos || line.ends_with("HTTP/1.0");
  if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
    return ReadResult::kTooLarge;  // the service's probes always say how long their body is
  }
  std::size_t length = 0;
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  if (length > kMaxBody) {
    return ReadResult::kTooLarge;
  }
  if (head.find("\r\nexpect: 100-continue\r\n") != std::string::npos && buffer.size() == end + 4 &&
      !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return ReadResult::kEnded;
  }
  while (buffer.size() < end + 4 + length) {
    if (!fill(end + 4 + length)) {
      return ReadResult::kEnded;
    }
  }
  request.body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);
  return ReadResult::kRequest;
}

// The value after `"name":` in a compact or loosely spaced JSON body, or an empty view.
std::string_view member(std::string_view body, std::string_view name) {
  const std::string quoted = cat({"\"", name, "\""});
  auto at = body.find(quoted);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = body.substr(at + quoted.size());
  auto skip = [&] {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
  };
  skip();
  if (rest.empty() || rest.front() != ':') {
    return {};
  }
  rest.remove_prefix(1);
  skip();
  return rest;
}

// What the chat-completion request asks for.
struct Ask {
  std::string model = "gpt-4o-mini";
  bool stream = false;
  bool usage = false;
  int maxTokens = 16;
};

Ask askOf(std::string_view body) {
  Ask ask;
  if (std::string_view model = member(body, "model"); model.starts_with('"')) {
    std::string name;
    for (std::size_t i = 1; i < model.size() && model[i] != '"'; ++i) {
      if (model[i] == '\\' && i + 1 < model.size()) {
        ++i;
      }
      name += model[i];
    }
    ask.model = name;
  }
  ask.stream = member(body, "stream").starts_with("true");
  ask.usage = member(body, "include_usage").starts_with("true");
  if (std::string_view tokens = member(body, "max_tokens"); !tokens.empty()) {
    ask.maxTokens =
        std::clamp(std::atoi(std::string(tokens.substr(0, 8)).c_str()), 1, kMaxStreamTokens);
  }
  return ask;
}

bool answer(int fd, int status, std::string_view reason, std::string_view type,
            std::string_view body, std::string_view extraHeaders = {}) {
  const std::string head =
      cat({"HTTP/1.1 ", std::to_string(status), " ", reason, "\r\nContent-Type: ", type,
           "\r\nContent-Length: ", std::to_string(body.size()), "\r\n", extraHeaders, "\r\n"});
  return sendAll(fd, head) && sendAll(fd, body);
}

bool answerJson(int fd, int status, std::string_view reason, std::string_view body,
                std::string_view extraHeaders = {}) {
  return answer(fd, status, reason, "application/json", body, extraHeaders);
}

std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  const std::string codeJson = code.empty() ? "null" : cat({"\"", code, "\""});
  return cat({R"({"error":{"message":")", message, R"(","type":")", type,
              R"(","param":null,"code":)", codeJson, "}}"});
}

// Rate-limit figures as OpenAI-style upstreams send them; `seen` makes the remaining counts go
// down from request to request.
std::string headroomHeaders(unsigned seen, unsigned remainingRequests) {
  long long secondsLeft = 60 - std::time(nullptr) % 60;
  return cat({"x-ratelimit-limit-requests: 500\r\nx-ratelimit-limit-tokens: 200000\r\n",
              "x-ratelimit-remaining-requests: ", std::to_string(remainingRequests),
              "\r\nx-ratelimit-remaining-tokens: ", std::to_string(200000 - seen % 500 * 37),
              "\r\nx-ratelimit-reset-requests: ", std::to_string(secondsLeft),
              "s\r\nx-ratelimit-reset-tokens: ", std::to_string(secondsLeft * 1000 / 3), "ms\r\n"});
}

std::string completionId() {
  return cat({"chatcmpl-demo-", std::to_string(++completionIds)});
}

bool answerCompletion(int fd, const Ask& ask, std::string_view extraHeaders) {
  const std::string body =
      cat({R"({"id":")", completionId(), R"(","object":"chat.completion","created":)",
           std::to_string(std::time(nullptr)), R"(,"model":")", jsonEscaped(ask.model),
           R"(","choices":[{"index":0,"message":{"role":"assistant","content":)"
           R"("Hello! How can I help you today?"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":8,"completion_tokens":9,"total_tokens":17}})"});
  return answerJson(fd, 200, "OK", body, extraHeaders);
}

// One server-sent event as one chunk of the chunked body.
bool sendEvent(int fd, std::string_view data) {
  const std::string event = cat({"data: ", data, "\n\n"});
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return sendAll(fd, cat({size, event, "\r\n"}));
}

// A chat-completion stream paced from `start`: the role-only chunk at once, the first content
// chunk at `firstToken`, the others at `tokensPerSecond`, one word each.
bool answerStream(int fd, const Ask& ask, const Behaviour& b, Clock::time_point start,
                  std::string_view extraHeaders) {
  static constexpr std::array<std::string_view, 16> kWords{
      "Once ", "upon ", "a ",     "time, ", "a ",   "small ", "relay ", "kept ",
      "its ",  "many ", "roads ", "open, ", "and ", "every ", "one ",   "answered. "};
  const std::string prefix =
      cat({R"({"id":")", completionId(), R"(","object":"chat.completion.chunk","created":)",
           std::to_string(std::time(nullptr)), R"(,"model":")", jsonEscaped(ask.model),
           R"(","choices":[)"});
  auto chunk = [&](std::string_view delta, std::string_view finish) {
    return cat({prefix, R"({"index":0,"delta":)", delta, R"(,"finish_reason":)", finish, "}]}"});
  };
  if (!sendAll(fd, cat({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n",
                        extraHeaders, "\r\n"})) ||
      !sendEvent(fd, chunk(R"({"role":"assistant","content":""})", "null"))) {
    return false;
  }
  for (int i = 0; i < ask.maxTokens; ++i) {
    std::this_thread::sleep_until(
        start + b.firstToken +
        std::chrono::microseconds(static_cast<std::int64_t>(1e6 * i / b.tokensPerSecond)));
    const std::string word = cat({R"({"content":")", kWords.at(i % kWords.size()), "\"}"});
    if (!sendEvent(fd, chunk(word, "null"))) {
      return false;
    }
  }
  if (!sendEvent(fd, chunk("{}", R"("length")"))) {
    return false;
  }
  if (ask.usage) {
    const std::string usage = cat({prefix, R"(],"usage":{"prompt_tokens":24,"completion_tokens":)",
                                   std::to_string(ask.maxTokens), R"(,"total_tokens":)",
                                   std::to_string(24 + ask.maxTokens), "}}"});
    if (!sendEvent(fd, usage)) {
      return false;
    }
  }
  return sendEvent(fd, "[DONE]") && sendAll(fd, "0\r\n\r\n");
}

// Lists the behaviours, for whoever opens the upstream's address in a browser.
bool answerIndex(int fd) {
  std::string text = "Tessavi's demo upstream. A channel's base URL picks its behaviour:\n\n";
  for (const Behaviour& b : kBehaviours) {
    text += cat({"  /", b.name, std::string(18 - b.name.size(), ' '), b.what, "\n"});
  }
  text += cat({"\nEvery one answers POST <base URL>/v1/chat/completions; the model ", kRetiredModel,
               " is retired everywhere.\n"});
  return answer(fd, 200, "OK", "text/plain; charset=utf-8", text);
}

// Answers one request; false when the answer could not be sent.
bool respond(int fd, const Request& request) {
  auto start = Clock::now();
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  if (request.method == "GET" && path == "/") {
    return answerIndex(fd);
  }
  const Behaviour* b = nullptr;
  if (path.size() > 1) {
    auto slash = path.find('/', 1);
    b = behaviourNamed(path.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    if (b != nullptr && path.substr(b->name.size() + 1) != "/v1/chat/completions") {
      b = nullptr;
    }
  }
  if (b == nullptr || request.method != "POST") {
    return answerJson(fd, 404, "Not Found",
                      errorBody(cat({"Unknown request URL: ", jsonEscaped(request.method), " ",
                                     jsonEscaped(path), ". GET / lists this upstream's paths."}),
                                "invalid_request_error", "unknown_url"));
  }

  const auto index = static_cast<std::size_t>(b - kBehaviours.data());
  const unsigned seen = requestsSeen.at(index)++;
  const Ask ask = askOf(request.body);
  milliseconds wait = b->answerAfter;
  if (b->spread.count() > 0) {
    wait += milliseconds(seen * 7919 % static_cast<unsigned>(b->spread.count()));
  }
  const bool failsThisTime = b->failEvery != 0 && seen % b->failEvery == b->failEvery - 1;
  const Failure failure = ask.model == kRetiredModel ? Failure::kUnknownModel : b->failure;
  // A stream keeps its own pace; everything else answers after the behaviour's wait.
  if (!ask.stream || failsThisTime || failure != Failure::kNone) {
    std::this_thread::sleep_until(start + wait);
  }

  if (failsThisTime) {
    return answerJson(fd, 502, "Bad Gateway",
                      errorBody("upstream connect error or disconnect/reset before headers",
                                "upstream_error", ""));
  }
  switch (failure) {
    case Failure::kInvalidKey:
      return answerJson(fd, 401, "Unauthorized",
                        errorBody("Incorrect API key provided. You can find your API key in "
                                  "your account settings.",
                                  "invalid_request_error", "invalid_api_key"));
    case Failure::kNoQuota:
      return answerJson(fd, 429, "Too Many Requests",
                        errorBody("You exceeded your current quota, please check your plan and "
                                  "billing details.",
                                  "insufficient_quota", "insufficient_quota"));
    case Failure::kRateLimited:
      return answerJson(fd, 429, "Too Many Requests",
                        errorBody("Rate limit reached for requests per min: limit 500, used 500.",
                                  "requests", "rate_limit_exceeded"),
                        cat({headroomHeaders(seen, 0), "retry-after: ",
                             std::to_string(60 - std::time(nullptr) % 60), "\r\n"}));
    case Failure::kDown:
      return answerJson(fd, 503, "Service Unavailable",
                        errorBody("The server is temporarily unable to service your request. "
                                  "Please try again later.",
                                  "server_error", "service_unavailable"));
    case Failure::kUnknownModel:
      return answerJson(fd, 404, "Not Found",
                        errorBody(cat({"The model `", jsonEscaped(ask.model),
                                       "` does not exist or you do not have access to it."}),
                                  "invalid_request_error", "model_not_found"));
    case Failure::kBadAnswer:
      return answerJson(fd, 200, "OK", R"({"id":"demo","object":"status","result":"queued"})");
    case Failure::kNone:
      break;
  }
  std::string headers = b->headroom ? headroomHeaders(seen, 499 - seen % 500) : std::string();
  if (ask.stream) {
    return answerStream(fd, ask, *b, start, headers);
  }
  return answerCompletion(fd, ask, headers);
}

void serve(int fd) {
  timeval idle{kIdleSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  std::string buffer;
  Request request;
  for (;;) {
    ReadResult read = readRequest(fd, buffer, request);
    if (read == ReadResult::kTooLarge) {
      answerJson(fd, 413, "Payload Too Large",
                 errorBody("Request too large.", "invalid_request_error", ""));
      break;
    }
    if (read == ReadResult::kEnded || !respond(fd, request) || request.close) {
      break;
    }
  }
  ::close(fd);
  --connectionsOpen;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the process that started it (the demo script).
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (port < 0 || port > 65535 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::perror("tessavi-demo-upstream: listen");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    if (++connectionsOpen > kMaxConnections) {
      ::close(fd);
      --connectionsOpen;
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
