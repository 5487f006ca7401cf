/*
 * Turns SIGTERM and SIGINT into readable data on a descriptor that one thread polls. Block has to
 * come first, since a signalfd receives only signals that are blocked from normal delivery. A
 * second descriptor lets the destructor wake the same poll.
 */
#include "service/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/process_log.h"

namespace tessavi::service {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void StopSignals::Block() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigset_t set = stopSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    std::abort();  // out of descriptors at start-up
  }
  // Started last, when both descriptors that run() polls exist.
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "signals");
}

StopSignals::~StopSignals() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  // The descriptors are closed only after the join, because the thread may still be polling them.
  thread_.join();
  close(signalFd_);
  close(wakeFd_);
}

void StopSignals::run() {
  int received = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;  // EINTR
    }
    // Looked at before the signal, so destruction wins if both are ready.
    if (fds[1].revents != 0) {
      return;
    }
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      continue;
    }
    if (++received == 1) {
      // Runs on this thread: while it lasts, a second signal isn't read.
      onStop_();
      continue;
    }
    ProcessLog("再次收到停止信号：立即退出");
    // _exit skips destructors and exit handlers, which could wait on work in progress.
    _exit(EXIT_FAILURE);
  }
}

}  // namespace tessavi::service
