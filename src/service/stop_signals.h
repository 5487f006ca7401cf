#pragma once

#include <functional>
#include <thread>

namespace tessavi::service {

// SIGTERM and SIGINT, taken by a thread of their own instead of ending the process: the first
// one calls `onStop` (which must not block), a second one ends the process at once with exit
// status 1.
class StopSignals {
 public:
  // Blocks both signals in the calling thread and so in every thread it starts later: call it in
  // main before any thread starts. Until a StopSignals exists, the signals wait.
  static void Block();

  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void run();

  std::function<void()> onStop_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // written by the destructor to end the thread
  std::thread thread_;
};

}  // namespace tessavi::service
