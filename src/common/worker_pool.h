#pragma once

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

// A fixed set of threads for work that blocks (database calls) or burns CPU (bcrypt),
// so that the I/O threads never do either. A coroutine hands work over with Run() and is
// resumed on its own executor when the work is done.
class WorkerPool {
 public:
  // `name` (at most 15 bytes) names the pool's threads, as `top -H` and /proc show them.
  WorkerPool(std::size_t threads, std::string name) : pool_(threads), name_(std::move(name)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { pool_.join(); }

  // Runs `fn` on one of the pool's threads; the awaiting coroutine resumes with its result.
  // Work queues up when every thread is busy. `fn` must not throw.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, F f) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool_, [this, f = std::move(f), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
            nameThisThread();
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

  // Blocks the calling (non-I/O) thread until every queued job has run; for tests and start-up.
  boost::asio::thread_pool& Pool() { return pool_; }

 private:
  // The pool starts its threads itself: each names itself on its first job.
  void nameThisThread() const {
    thread_local bool named = false;
    if (named) {
      return;
    }
    named = true;
    pthread_setname_np(pthread_self(), name_.c_str());
  }

  boost::asio::thread_pool pool_;
  const std::string name_;
};
