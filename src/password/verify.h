#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/worker_pool.h"

namespace tessavi::password {

// Runs VerifyBcrypt() (bcrypt.h) on a pool of its own, so that an I/O thread never spends the
// tens of milliseconds a verification takes. Its threads run at the lowest scheduling priority:
// a flood of sign-ins then takes the CPU time the I/O and database threads leave idle instead of
// delaying their requests. Verifications waiting for a thread are bounded, and one whose client
// has gone by the time a thread takes it up is not computed.
class Verifier {
 public:
  enum class Verdict {
    kMatch,
    kMismatch,
    kBusy,     // too many verifications wait already: nothing was queued
    kSkipped,  // the client went away while it waited: nothing was computed
  };

  // Marks a request abandoned (web::Request::abandoned); may be empty.
  using GoneMark = std::shared_ptr<const std::atomic<bool>>;

  // `threads` 0 means one per core; `maxWaiting` 0 means 32 per thread.
  explicit Verifier(std::size_t threads = 0, std::size_t maxWaiting = 0);

  // Whether `candidate` matches the stored hash; the coroutine resumes on its own executor. The
  // candidate's bytes are wiped afterwards.
  boost::asio::awaitable<Verdict> Verify(std::string stored, std::string candidate,
                                         GoneMark gone = {});

  struct Stats {
    std::size_t waiting = 0;     // queued or running now
    std::uint64_t computed = 0;  // verifications run since start
    std::uint64_t skipped = 0;   // left out because their client had gone
    std::uint64_t refused = 0;   // not queued because too many waited
  };
  Stats Counts() const;

  // Runs the verifications queued, then ends the threads; nothing may be verified afterwards.
  void Close() { pool_.Close(); }

 private:
  const std::size_t maxWaiting_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::uint64_t> computed_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> refused_{0};
  WorkerPool pool_;  // last: its threads end before the counters go
};

}  // namespace tessavi::password
