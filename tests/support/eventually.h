#pragma once

// Waiting in tests for what other threads or processes do.

#include <chrono>
#include <thread>

namespace testenv {

// Polls `condition` every 10 ms until it holds; false when it never did within `limit`.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace testenv
