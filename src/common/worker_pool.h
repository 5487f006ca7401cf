#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessavi {

// A fixed set of threads for work that blocks (database calls) or burns CPU (bcrypt),
// so that the I/O threads never do either. A coroutine hands work over with Run() and is
// resumed on its own executor when the work is done.
class WorkerPool {
 public:
  // `name` (at most 15 bytes) names the pool's threads, as `top -H` and /proc show them; a
  // `nice` above 0 lowers their scheduling priority (a per-thread nice value).
  WorkerPool(std::size_t threads, std::string name, int nice = 0)
      : name_(std::move(name)), nice_(nice), work_(io_.get_executor()) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), name_.c_str());
        if (nice_ > 0) {
          setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_);
        }
        io_.run();
      });
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs what is queued, then ends the threads.
  ~WorkerPool() {
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
  }

  // Runs `fn` on one of the pool's threads; the awaiting coroutine resumes with its result.
  // Work queues up when every thread is busy. `fn` must not throw.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, F f) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(io_, [f = std::move(f), handler = std::move(handler),
                                  work = std::move(work)]() mutable {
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

  std::size_t Threads() const { return threads_.size(); }

 private:
  const std::string name_;
  const int nice_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tessavi
