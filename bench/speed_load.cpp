// Starts many streaming measurements at the service at once, for bench/speed.sh.
//
//   tessavi-bench-speed-load BASE COOKIE CHANNELS REQUESTS
//
// Sends REQUESTS requests POST BASE/api/channel/<id>/speed at the same moment, each on its own
// connection, the ids going round 1..CHANNELS, each with the "Cookie" value COOKIE, and prints
// every answer's body on a line of its own once all have ended (failed transfers on standard
// error, and the status 1).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Measurement {
  CURL* easy = nullptr;
  std::string url;
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<Measurement*>(user)->body.append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BASE COOKIE CHANNELS REQUESTS\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  std::string cookie = std::string("Cookie: ") + argv[2];
  int channels = std::atoi(argv[3]);
  int requests = std::atoi(argv[4]);
  if (channels < 1 || requests < 1) {
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(requests));
  curl_slist* headers = curl_slist_append(nullptr, cookie.c_str());
  std::vector<std::unique_ptr<Measurement>> all;
  for (int i = 0; i < requests; ++i) {
    auto m = std::make_unique<Measurement>();
    m->url = base + "/api/channel/" + std::to_string(i % channels + 1) + "/speed";
    m->easy = curl_easy_init();
    curl_easy_setopt(m->easy, CURLOPT_URL, m->url.c_str());
    curl_easy_setopt(m->easy, CURLOPT_POST, 1L);
    curl_easy_setopt(m->easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(m->easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m->easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(m->easy, CURLOPT_WRITEDATA, m.get());
    curl_easy_setopt(m->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m->easy, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(m->easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_multi_add_handle(multi, m->easy);
    all.push_back(std::move(m));
  }
  int running = 1, failed = 0;
  while (running) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
        ++failed;
        std::fprintf(stderr, "%s\n", curl_easy_strerror(msg->data.result));
      }
    }
    if (running) {
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
  for (const auto& m : all) {
    std::printf("%s\n", m->body.c_str());
  }
  return failed == 0 ? 0 : 1;
}
