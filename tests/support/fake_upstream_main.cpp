// tessavi-fake-upstream: a stand-in upstream in a process of its own, for the browser tests, the
// demo and the benchmarks.
//
//   tessavi-fake-upstream [--address 127.0.0.1] [--port 0] [--delay-ms 0] [--status 200]
//                         [--body TEXT]
//
// Once it accepts connections it prints "listening on http://ADDRESS:PORT" on standard output
// (with --port 0, the default, PORT is a free one). Every request then gets the canned answer:
// --status with --body (default: a successful chat completion) as application/json, after
// --delay-ms. It runs until SIGTERM or SIGINT and logs each request as "METHOD TARGET".
//
// Segments of the request's path change the answer of that one request, wherever they stand,
// so that a channel's base URL can choose a behaviour (http://127.0.0.1:PORT/status/401 as base
// URL gives /status/401/v1/chat/completions):
//   /status/NNN/  status NNN instead of --status
//   /delay/MS/    wait MS milliseconds before the head instead of --delay-ms
//   /error/       status 200 with {"error":{"message":"quota exceeded",...}}
//   /notjson/     status 200 with a body that is not JSON
//   /bytes/N/     a body of N control bytes (0x00 to 0x1F over and over) instead
//   /hang/        never answer

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_upstream.h"

namespace {

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  int delayMs = 0;
  int status = 200;
  std::optional<std::string> body;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tessavi-fake-upstream: %s\nusage: tessavi-fake-upstream [--address A] [--port N] "
               "[--delay-ms MS] [--status CODE] [--body TEXT]\n",
               why);
  std::exit(2);
}

int number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 1'000'000'000) {
    usage("bad number");
  }
  return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      usage("missing value");
    }
    const char* value = argv[++i];
    if (arg == "--address") {
      o.address = value;
    } else if (arg == "--port") {
      o.port = number(value);
    } else if (arg == "--delay-ms") {
      o.delayMs = number(value);
    } else if (arg == "--status") {
      o.status = number(value);
    } else if (arg == "--body") {
      o.body = value;
    } else {
      usage("unknown option");
    }
  }
  return o;
}

// The number in the segment after `name` ("/delay/500/..." gives 500), if there is one.
std::optional<int> segmentNumber(const std::vector<std::string_view>& segments,
                                 std::string_view name) {
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] != name) {
      continue;
    }
    std::string_view digits = segments[i + 1];
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    return std::stoi(std::string(digits));
  }
  return std::nullopt;
}

bool hasSegment(const std::vector<std::string_view>& segments, std::string_view name) {
  return std::find(segments.begin(), segments.end(), name) != segments.end();
}

testenv::Reply answerFor(const Options& o, const testenv::RecordedRequest& request) {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }

  testenv::Reply reply = testenv::FakeUpstream::DefaultReply();
  reply.status = segmentNumber(segments, "status").value_or(o.status);
  if (o.body) {
    reply.body = *o.body;
  }
  reply.delay = std::chrono::milliseconds(segmentNumber(segments, "delay").value_or(o.delayMs));
  if (hasSegment(segments, "error")) {
    reply.body =
        R"({"error":{"message":"quota exceeded","type":"insufficient_quota","code":null}})";
  }
  if (hasSegment(segments, "notjson")) {
    reply.body = "upstream says hello";
  }
  if (auto size = segmentNumber(segments, "bytes")) {
    reply.body.resize(static_cast<std::size_t>(*size));
    for (std::size_t i = 0; i < reply.body.size(); ++i) {
      reply.body[i] = static_cast<char>(i % 0x20);
    }
  }
  reply.neverAnswer = hasSegment(segments, "hang");
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);

  // The server's threads inherit this mask, so the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::mutex logMutex;
  testenv::FakeUpstream upstream(options.address, options.port);
  upstream.OnRequest([&](const testenv::RecordedRequest& request) {
    {
      std::lock_guard lock(logMutex);
      std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
      std::fflush(stdout);
    }
    return answerFor(options, request);
  });
  std::printf("listening on %s\n", upstream.BaseUrl().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
