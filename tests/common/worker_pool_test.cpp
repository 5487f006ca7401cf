/*
 * Checks how a WorkerPool scales its threads, by feeding it blocking jobs from coroutines on an
 * io_context that runs in a separate thread. The jobs hold their pool threads until a shared flag
 * is set, which lets the test look at the load while the pool is full.
 */
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "eventually.h"

using namespace tessavi;

namespace {

using namespace std::chrono_literals;

// What the pool's threads do shows within five seconds.
template <class F>
bool eventually(F condition) {
  return testenv::Eventually(condition, 5s);
}

TEST(WorkerPool, GrowsWithWaitingWorkUpToItsMaximumAndShrinksWhenIdle) {
  WorkerPool pool(WorkerPool::Options{"test", 1, 4, 200ms});
  EXPECT_TRUE(eventually([&] { return pool.Load().threads == 1; }));

  // Ten jobs that block until released: four run at once, the rest wait.
  std::atomic<bool> release{false};
  // running counts the jobs now inside the pool, peak the highest value running reached, done the
  // coroutines that finished.
  std::atomic<int> running{0}, peak{0}, done{0};
  boost::asio::io_context io;
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await pool.Run([&] {
            int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another thread has already stored more; a failed exchange
            // reloads seen, so the comparison is repeated with the current value.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            while (!release) {
              std::this_thread::sleep_for(1ms);
            }
            --running;
            return 0;
          });
          ++done;
        },
        boost::asio::detached);
  }
  // No coroutine starts before this thread calls run(), which returns once all ten have ended.
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(eventually([&] { return running == 4; }));
  auto load = pool.Load();
  EXPECT_EQ(load.threads, 4u);
  EXPECT_EQ(load.busy, 4u);
  // Ten jobs less the four being run.
  EXPECT_EQ(load.waiting, 6u);
  // Must come before join(): the jobs spin until they see it, and run() cannot return while they
  // do.
  release = true;
  runner.join();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(peak, 4);

  // Idle again: back to the minimum.
  EXPECT_TRUE(eventually([&] { return pool.Load().threads == 1; })) << pool.Load().threads;
}

}  // namespace
