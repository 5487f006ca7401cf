#include "password/verify.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "password/bcrypt.h"

namespace tessavi::password {

namespace {

constexpr int kVerifyNice = 19;
constexpr std::size_t kWaitingPerThread = 32;

std::size_t threadsFor(std::size_t asked) {
  if (asked > 0) {
    return asked;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Calls forget() when the check's client goes.
struct Verifier::Forget {
  Verifier* verifier;
  Check* check;
  void operator()() const noexcept { verifier->forget(*check); }
};

// One verification, from Verify() until its coroutine resumes. The awaiting coroutine holds it
// throughout; the queue and the thread that computes it hold it while they do.
struct Verifier::Check {
  enum class State { kNew, kLeft, kQueued, kRunning, kDone };  // under the verifier's mutex

  std::string stored;
  std::string candidate;
  // Resumes the awaiting coroutine on its own executor; called once, without the mutex held.
  std::move_only_function<void(Verdict)> done;
  State state = State::kNew;
  Queue::iterator at;  // while queued
  // Registered before the check is queued and deregistered when it goes (waiting for a call in
  // progress on another thread).
  std::optional<std::stop_callback<Forget>> onGone;
};

Verifier::Verifier(std::size_t threads, std::size_t maxWaiting)
    : maxWaiting_(maxWaiting > 0 ? maxWaiting : threadsFor(threads) * kWaitingPerThread) {
  for (std::size_t i = 0; i < threadsFor(threads); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

boost::asio::awaitable<Verifier::Verdict> Verifier::Verify(std::string stored,
                                                           std::string candidate, GoneMark gone) {
  auto check = std::make_shared<Check>();
  check->stored = std::move(stored);
  check->candidate = std::move(candidate);
  Verdict verdict =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Verdict)>(
          [this, &check, &gone](auto handler) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            check->done = [handler = std::move(handler),
                           work = std::move(work)](Verdict v) mutable {
              auto ex = work.get_executor();
              boost::asio::post(
                  ex, [handler = std::move(handler), v]() mutable { std::move(handler)(v); });
            };
            // Nothing of the check is touched once it is done: the coroutine may have resumed.
            admit(check, gone);
          },
          boost::asio::use_awaitable);
  check->onGone.reset();
  OPENSSL_cleanse(check->candidate.data(), check->candidate.size());
  co_return verdict;
}

void Verifier::admit(const std::shared_ptr<Check>& check, const GoneMark& gone) {
  // Registered first: a client that goes at any moment from now on is seen (at once, here, when
  // it has gone already).
  check->onGone.emplace(gone, Forget{this, check.get()});
  std::unique_lock lock(mutex_);
  std::optional<Verdict> now;
  if (check->state == Check::State::kLeft) {
    ++skipped_;
    now = Verdict::kSkipped;
  } else if (stopping_ || queue_.size() + running_ >= maxWaiting_) {
    ++refused_;
    now = Verdict::kBusy;
  } else {
    check->at = queue_.insert(queue_.end(), check);
    check->state = Check::State::kQueued;
    work_.notify_one();
    return;
  }
  check->state = Check::State::kDone;
  auto done = std::move(check->done);
  lock.unlock();
  done(*now);
}

void Verifier::forget(Check& check) {
  std::unique_lock lock(mutex_);
  if (check.state == Check::State::kNew) {
    check.state = Check::State::kLeft;  // admit() skips it
    return;
  }
  if (check.state != Check::State::kQueued) {
    return;  // running (it cannot be stopped) or done
  }
  // The coroutine still holds the check: erasing the queue's hold does not end it.
  queue_.erase(check.at);
  check.state = Check::State::kDone;
  ++skipped_;
  auto done = std::move(check.done);
  lock.unlock();
  done(Verdict::kSkipped);
}

void Verifier::work() {
  pthread_setname_np(pthread_self(), "bcrypt");
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kVerifyNice);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      break;  // stopping, and nothing is left to run
    }
    std::shared_ptr<Check> check = std::move(queue_.front());
    queue_.pop_front();
    check->state = Check::State::kRunning;
    ++running_;
    ++computed_;
    lock.unlock();
    Verdict verdict =
        VerifyBcrypt(check->stored, check->candidate) ? Verdict::kMatch : Verdict::kMismatch;
    lock.lock();
    --running_;
    check->state = Check::State::kDone;
    auto done = std::move(check->done);
    lock.unlock();
    done(verdict);
    // The last hold may be this one: the check (and its stop callback, which may wait for a
    // forget() in progress) goes without the mutex held.
    check.reset();
    lock.lock();
  }
}

void Verifier::Close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

Verifier::Stats Verifier::Counts() const {
  std::lock_guard lock(mutex_);
  return Stats{queue_.size() + running_, computed_, skipped_, refused_};
}

}  // namespace tessavi::password
