#include "httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "httpclient/transfer.h"

namespace tessavi::httpclient {

// What the client thread waits on: an epoll set holding the wake-up descriptor and every socket
// libcurl wants watched, and the moment libcurl next wants to be called for its time-outs.
struct EventLoop {
  int epoll = -1;
  int wake = -1;  // an eventfd: other threads write to it when work is queued or on shutdown
  CURLM* multi = nullptr;
  std::optional<std::chrono::steady_clock::time_point> timerAt;

  EventLoop() {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) {
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
      std::abort();
    }
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() {
    close(wake);
    close(epoll);
  }

  void Wake() const {
    std::uint64_t one = 1;
    // A full counter already means "woken"; nothing else can go wrong with an eventfd.
    [[maybe_unused]] auto written = write(wake, &one, sizeof one);
  }

  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = read(wake, &count, sizeof count);
  }

  // Milliseconds epoll may wait before libcurl's timer is due; -1 without a timer.
  int WaitMs() const {
    if (!timerAt) {
      return -1;
    }
    auto left = *timerAt - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return 0;
    }
    // Rounded up: waking a little early would only spin until the moment arrives.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
  }
};

namespace {

constexpr long kMaxIdleConnections = 100;

// libcurl tells which events of a socket it waits for; the epoll set follows. A socket it has
// seen before carries a mark (curl_multi_assign), so a change is one epoll_ctl call.
int onSocket(CURL* /*easy*/, curl_socket_t s, int what, void* user, void* socketMark) {
  auto& loop = *static_cast<EventLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop.epoll, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  int op = socketMark ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(loop.epoll, op, s, &ev) != 0) {
    // The mark and the set disagree (a descriptor number reused): take the other operation.
    op = errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(loop.epoll, op, s, &ev) != 0) {
      return -1;
    }
  }
  if (!socketMark) {
    curl_multi_assign(loop.multi, s, &loop);
  }
  return 0;
}

// libcurl asks to be called after `ms` milliseconds (0: at once, -1: no timer).
int onTimer(CURLM* /*multi*/, long ms, void* user) {
  auto& loop = *static_cast<EventLoop*>(user);
  if (ms < 0) {
    loop.timerAt.reset();
  } else {
    loop.timerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

}  // namespace

void GlobalInit() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

Client::Client(ProxySettings proxy)
    : proxy_(std::move(proxy)), loop_(std::make_unique<EventLoop>()) {
  GlobalInit();
  CURLM* multi = curl_multi_init();
  if (!multi) {
    std::abort();
  }
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, loop_.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, loop_.get());
  multi_ = multi;
  loop_->multi = multi;
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "httpclient");
}

Client::~Client() {
  Close();
}

void Client::Close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (!thread_.joinable()) {
    return;
  }
  loop_->Wake();
  thread_.join();
  // Closing the pooled connections still tells the socket callback, so the loop outlives this.
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_global_cleanup();
}

void Client::start(Request request, Done done) {
  auto made = NewTransfer(std::move(request), proxy_);
  if (!made) {
    return done(std::unexpected(std::move(made.error())));
  }
  std::unique_ptr<Transfer> t = std::move(*made);
  t->done = std::move(done);
  std::unique_ptr<Transfer> refused;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = std::move(t);
    } else {
      queue_.push_back(std::move(t));
    }
  }
  if (refused) {
    return refused->done(std::unexpected(
        Failure{Stage::kSend, fmt::format("{}: client shut down", refused->label), 0}));
  }
  loop_->Wake();
}

void Client::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  EventLoop& loop = *loop_;
  std::array<epoll_event, 256> events;
  int running = 0;
  for (;;) {
    int ready =
        epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), loop.WaitMs());
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.fd == loop.wake) {
        woken = true;
        continue;
      }
      int flags = ((ev.events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                  ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((ev.events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, ev.data.fd, flags, &running);
    }
    if (loop.timerAt && std::chrono::steady_clock::now() >= *loop.timerAt) {
      loop.timerAt.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (woken) {
      loop.Drain();
      std::deque<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          break;
        }
        incoming.swap(queue_);
      }
      // Adding a handle sets libcurl's timer to "at once": the next wait returns immediately.
      for (auto& t : incoming) {
        Transfer* raw = t.get();
        if (CURLMcode mc = curl_multi_add_handle(multi, raw->easy); mc != CURLM_OK) {
          raw->done(std::unexpected(Failure{
              Stage::kSend, fmt::format("{}: {}", raw->label, curl_multi_strerror(mc)), 0}));
          continue;
        }
        active_.emplace(raw, std::move(t));
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      char* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(reinterpret_cast<Transfer*>(t), msg->data.result);
    }
  }

  std::deque<std::unique_ptr<Transfer>> queued;
  {
    std::lock_guard lock(mutex_);
    queued.swap(queue_);
  }
  for (auto& t : queued) {
    t->done(std::unexpected(Failure{Stage::kSend, t->label + ": client shut down", 0}));
  }
  for (auto& [raw, t] : active_) {
    curl_multi_remove_handle(multi, raw->easy);
    t->done(std::unexpected(Failure{raw->headDone ? Stage::kRead : Stage::kSend,
                                    raw->label + ": client shut down", 0}));
  }
  active_.clear();
}

void Client::finish(Transfer* transfer, int result) {
  auto* multi = static_cast<CURLM*>(multi_);
  auto node = active_.extract(transfer);
  curl_multi_remove_handle(multi, transfer->easy);
  if (node.empty()) {
    return;
  }
  std::unique_ptr<Transfer> t = std::move(node.mapped());
  auto code = static_cast<CURLcode>(result);
  if (FollowRedirect(*t, code)) {
    CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    if (mc == CURLM_OK) {
      Transfer* raw = t.get();
      active_.emplace(raw, std::move(t));
      return;
    }
    t->failure = Failure{Stage::kSend, fmt::format("{}: {}", t->label, curl_multi_strerror(mc)), 0};
  }
  Outcome outcome = OutcomeOf(*t, code);
  Done done = std::move(t->done);
  t.reset();
  done(std::move(outcome));
}

}  // namespace tessavi::httpclient
