#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessavi {

// Threads for work that blocks (database calls) or burns CPU (bcrypt), so that the I/O threads
// never do either. A coroutine hands work over with Run() and is resumed on its own executor when
// the work is done. The pool keeps `minThreads` threads; when work arrives and every thread is
// busy it starts another, up to `maxThreads`; a thread beyond the minimum that has found no work
// for `idleTime` ends.
class WorkerPool {
 public:
  struct Options {
    std::string name;  // at most 15 bytes: names the threads, as `top -H` and /proc show them
    std::size_t minThreads = 1;
    std::size_t maxThreads = 1;
    std::chrono::milliseconds idleTime{60'000};
    int nice = 0;  // above 0: the threads' scheduling priority is lowered (per-thread nice)
  };

  explicit WorkerPool(Options options) : options_(std::move(options)) {
    if (options_.maxThreads < 1) {
      options_.maxThreads = 1;
    }
    options_.minThreads = std::min(options_.minThreads, options_.maxThreads);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < options_.minThreads; ++i) {
      startLocked();
    }
  }
  // A fixed number of threads.
  WorkerPool(std::size_t threads, std::string name, int nice = 0)
      : WorkerPool(
            Options{std::move(name), threads, threads, std::chrono::milliseconds(60'000), nice}) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs what is queued, then ends the threads.
  ~WorkerPool() { Close(); }

  // Runs what is queued, then ends the threads (before the pool goes, when what the work's
  // completions reach must outlive them). Nothing may be handed over afterwards.
  void Close() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
  }

  // Runs `fn` on one of the pool's threads; the awaiting coroutine resumes with its result.
  // Work queues up when every thread is busy and no more may start. `fn` must not throw.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, F f) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          post([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            R result = f();
            auto ex = work.get_executor();
            boost::asio::dispatch(
                ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                  std::move(handler)(std::move(result));
                });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

  struct Counts {
    std::size_t threads = 0;  // running now
    std::size_t busy = 0;     // of them, working on a job
    std::size_t waiting = 0;  // jobs queued for a thread
  };
  Counts Load() const {
    std::lock_guard lock(mutex_);
    return Counts{threads_, busy_, jobs_.size()};
  }

 private:
  using Job = std::move_only_function<void()>;

  void post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (threads_ - busy_ < jobs_.size() && threads_ < options_.maxThreads) {
      startLocked();
    } else {
      work_.notify_one();
    }
  }

  void startLocked() {
    std::thread([this] { work(); }).detach();
    ++threads_;
  }

  void work() {
    pthread_setname_np(pthread_self(), options_.name.c_str());
    if (options_.nice > 0) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options_.nice);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      bool found =
          work_.wait_for(lock, options_.idleTime, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        if (stopping_ || (!found && threads_ > options_.minThreads)) {
          break;
        }
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the pool may end
      lock.lock();
      --busy_;
    }
    --threads_;
    // Notified under the lock: the destructor cannot return, and the pool cannot go, before
    // this thread has let go of it.
    ended_.notify_all();
  }

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace tessavi
