#include "password/verify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

using namespace tessavi;

namespace {

TEST(Verify, RunsOnThePoolAndResumesOnTheCallersThread) {
  std::string stored = testenv::BcryptHash("secret");
  boost::asio::io_context io;
  using Verdict = password::Verifier::Verdict;
  std::vector<Verdict> results;
  std::thread::id resumedOn;
  password::Verifier verifier;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        results.push_back(co_await verifier.Verify(stored, "secret"));
        results.push_back(co_await verifier.Verify(stored, "wrong"));
        resumedOn = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<Verdict>{Verdict::kMatch, Verdict::kMismatch}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(verifier.Counts().computed, 2u);
}

TEST(Verify, SkipsTheClientsThatLeftAndRefusesPastItsQueue) {
  using Verdict = password::Verifier::Verdict;
  // Cost 12: slow enough that the queue is still full when the last of them arrives.
  std::string stored = testenv::BcryptHash("secret", 12);
  password::Verifier verifier(1, 4);
  auto gone = std::make_shared<std::atomic<bool>>(true);
  auto stays = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context io;
  std::vector<Verdict> results(10);
  for (int i = 0; i < 10; ++i) {
    // The first runs; three more wait behind it for clients that have left; the fifth and later
    // find the queue full.
    auto mark = i == 0 ? stays : gone;
    boost::asio::co_spawn(
        io,
        [&, i, mark]() -> boost::asio::awaitable<void> {
          results[i] = co_await verifier.Verify(stored, i == 0 ? "secret" : "guess", mark);
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(results[0], Verdict::kMatch);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(results[i], Verdict::kSkipped) << i;
  }
  for (int i = 4; i < 10; ++i) {
    EXPECT_EQ(results[i], Verdict::kBusy) << i;
  }
  auto counts = verifier.Counts();
  EXPECT_EQ(counts.computed, 1u);
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(counts.refused, 6u);
  EXPECT_EQ(counts.waiting, 0u);
}

}  // namespace
