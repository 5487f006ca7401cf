#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tessavi::password {

// Runs VerifyBcrypt() (bcrypt.h) on threads of its own, so that an I/O thread never spends the
// tens of milliseconds a verification takes. Its threads run at the lowest scheduling priority:
// a flood of sign-ins then takes the CPU time the I/O and database threads leave idle instead of
// delaying their requests. Verifications waiting for a thread are bounded; one whose client goes
// while it waits leaves the queue at once, so that the bound counts only clients still there.
class Verifier {
 public:
  enum class Verdict {
    kMatch,
    kMismatch,
    kBusy,     // too many verifications wait already: nothing was queued
    kSkipped,  // the client went away before a thread took it up: nothing was computed
  };

  // Stopped when the request's client has gone (web::Request::abandoned); a token without a
  // source never is.
  using GoneMark = std::stop_token;

  // `threads` 0 means one per core; `maxWaiting` 0 means 32 per thread.
  explicit Verifier(std::size_t threads = 0, std::size_t maxWaiting = 0);
  ~Verifier() { Close(); }
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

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
  void Close();

 private:
  struct Check;
  struct Forget;
  using Queue = std::list<std::shared_ptr<Check>>;

  // Queues `check` unless the queue is full or its client has gone already.
  void admit(const std::shared_ptr<Check>& check, const GoneMark& gone);
  // When a check's client goes: a check still queued leaves the queue and ends as skipped.
  void forget(Check& check);
  void work();

  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  Queue queue_;
  std::size_t running_ = 0;
  std::uint64_t computed_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t refused_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest exists
};

}  // namespace tessavi::password
