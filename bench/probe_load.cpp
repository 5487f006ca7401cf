// Fires many probes at the service at once and reports how they went, for bench/probe.sh.
//
//   tessavi-bench-probe-load BASE COOKIE CHANNELS REQUESTS DELAY_MS
//   tessavi-bench-probe-load --direct UPSTREAM REQUESTS DELAY_MS
//
// Sends REQUESTS requests GET BASE/api/channel/<id>/test at the same moment, each on its own
// connection, the ids going round 1..CHANNELS, every one with the "Cookie" value COOKIE. When
// all have ended it prints the wall time, how many succeeded, and the overhead of the service's
// own measurement: the answer's `time` minus the upstream's delay DELAY_MS (median, p99, max),
// next to the same for the client's own view of each request.
//
// With --direct it sends the probe's own request (POST UPSTREAM/v1/chat/completions) straight
// to the upstream instead, as the baseline of what this client, the loopback and the upstream
// cost by themselves; a success is a 200 answer naming `choices`.
//
// When the environment names a file in TESSAVI_BENCH_PROBE_TIMES, each successful probe adds the
// line "CHANNEL_ID REPORTED_MS" to it.
//
// The transfers are driven through libcurl's socket interface with epoll, so that the load
// client spends little of the CPU it shares with the service.
#include <curl/curl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Probe {
  int channel = 0;
  CURL* easy = nullptr;
  std::string url;
  std::string body;
  std::chrono::steady_clock::time_point started;
  double clientSeconds = 0;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<Probe*>(user)->body.append(data, size * count);
  return size * count;
}

// The answer's `time` member, or a negative value when the answer has none.
double reportedTime(const std::string& body) {
  auto at = body.find("\"time\":");
  if (at == std::string::npos) {
    return -1;
  }
  return std::strtod(body.c_str() + at + 7, nullptr);
}

struct Loop {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::optional<std::chrono::steady_clock::time_point> timerAt;
};

int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& loop = *static_cast<Loop*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop.epoll, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(loop.epoll, EPOLL_CTL_MOD, s, &ev) != 0) {
    epoll_ctl(loop.epoll, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

int onTimer(CURLM*, long ms, void* user) {
  auto& loop = *static_cast<Loop*>(user);
  if (ms < 0) {
    loop.timerAt.reset();
  } else {
    loop.timerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  bool direct = argc == 5 && std::string_view(argv[1]) == "--direct";
  if (argc != 6 && !direct) {
    std::fprintf(stderr,
                 "usage: %s BASE COOKIE CHANNELS REQUESTS DELAY_MS\n"
                 "       %s --direct UPSTREAM REQUESTS DELAY_MS\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::string base = direct ? argv[2] : argv[1];
  std::string cookie = direct ? "" : std::string("Cookie: ") + argv[2];
  int channels = direct ? 1 : std::atoi(argv[3]);
  int requests = std::atoi(argv[direct ? 3 : 4]);
  double delay = std::atof(argv[direct ? 4 : 5]) / 1000.0;
  if (channels < 1 || requests < 1) {
    return 2;
  }
  const std::string probeBody =
      R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini",)"
      R"("stream":false})";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  Loop loop;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(requests));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  curl_slist* headers =
      curl_slist_append(nullptr, direct ? "Content-Type: application/json" : cookie.c_str());

  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < requests; ++i) {
    auto p = std::make_unique<Probe>();
    p->channel = i % channels + 1;
    p->url = direct ? base + "/v1/chat/completions"
                    : base + "/api/channel/" + std::to_string(p->channel) + "/test";
    p->easy = curl_easy_init();
    if (direct) {
      curl_easy_setopt(p->easy, CURLOPT_POSTFIELDS, probeBody.c_str());
      curl_easy_setopt(p->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(probeBody.size()));
    }
    curl_easy_setopt(p->easy, CURLOPT_URL, p->url.c_str());
    curl_easy_setopt(p->easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(p->easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(p->easy, CURLOPT_WRITEDATA, p.get());
    curl_easy_setopt(p->easy, CURLOPT_PRIVATE, p.get());
    curl_easy_setopt(p->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p->easy, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(p->easy, CURLOPT_FRESH_CONNECT, 1L);
    probes.push_back(std::move(p));
  }

  auto started = std::chrono::steady_clock::now();
  for (auto& p : probes) {
    p->started = std::chrono::steady_clock::now();
    curl_multi_add_handle(multi, p->easy);
  }
  int running = 0, failedTransfers = 0;
  std::array<epoll_event, 512> events;
  auto collectDone = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      Probe* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      p->clientSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - p->started).count();
      if (msg->data.result != CURLE_OK) {
        ++failedTransfers;
        std::fprintf(stderr, "%s: %s\n", p->url.c_str(), curl_easy_strerror(msg->data.result));
      }
    }
  };
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  while (running) {
    int wait = -1;
    if (loop.timerAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*loop.timerAt -
                                                               std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready = epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), wait);
    for (int i = 0; i < ready; ++i) {
      const auto& ev = events[static_cast<std::size_t>(i)];
      int flags = ((ev.events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                  ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((ev.events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, ev.data.fd, flags, &running);
    }
    if (loop.timerAt && std::chrono::steady_clock::now() >= *loop.timerAt) {
      loop.timerAt.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collectDone();
  }
  collectDone();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int succeeded = 0;
  std::vector<double> reported, client;
  const char* timesPath = std::getenv("TESSAVI_BENCH_PROBE_TIMES");
  FILE* times = timesPath && !direct ? std::fopen(timesPath, "w") : nullptr;
  for (auto& p : probes) {
    long status = 0;
    curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &status);
    bool ok = direct ? status == 200 && p->body.find("\"choices\"") != std::string::npos
                     : p->body.find("\"success\":true") != std::string::npos;
    if (ok) {
      ++succeeded;
      if (!direct) {
        reported.push_back(reportedTime(p->body) - delay);
      }
      if (times) {
        std::fprintf(times, "%d %.0f\n", p->channel, 1000 * reportedTime(p->body));
      }
      client.push_back(p->clientSeconds - delay);
    } else if (!p->body.empty()) {
      std::fprintf(stderr, "%s: %s\n", p->url.c_str(), p->body.c_str());
    }
    curl_multi_remove_handle(multi, p->easy);
    curl_easy_cleanup(p->easy);
  }
  if (times) {
    std::fclose(times);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);

  std::printf("probes:             %d sent, %d succeeded, %d transfers failed\n", requests,
              succeeded, failedTransfers);
  std::printf("wall time for all:  %.3f s\n", wall);
  if (!direct) {
    std::printf("reported time - upstream delay:  median %.0f ms, p99 %.0f ms, max %.0f ms\n",
                1000 * percentile(reported, 0.5), 1000 * percentile(reported, 0.99),
                1000 * percentile(reported, 1.0));
  }
  std::printf("client latency - upstream delay: median %.0f ms, p99 %.0f ms, max %.0f ms\n",
              1000 * percentile(client, 0.5), 1000 * percentile(client, 0.99),
              1000 * percentile(client, 1.0));
  return succeeded == requests ? 0 : 1;
}
