/*
 * Runs bcrypt checks through the verifier from coroutines on an io_context that the test thread
 * drives itself. Each coroutine stores its verdict when it resumes, so the tests steer by
 * alternating poll, which runs only what is ready, with run, which blocks until no work is left.
 * The counters then show whether a check was computed, skipped, refused or is still waiting.
 */
#include "password/verify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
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
  // Blocks until both checks are done, which keeps the locals captured by reference alive for the
  // coroutine.
  io.run();
  EXPECT_EQ(results, (std::vector<Verdict>{Verdict::kMatch, Verdict::kMismatch}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(verifier.Counts().computed, 2u);
}

TEST(Verify, ForgetsAQueuedCheckAsSoonAsItsClientGoesAndRefusesPastItsQueue) {
  using Verdict = password::Verifier::Verdict;
  // Cost 12: the first check still runs while the rest of the test happens.
  std::string stored = testenv::BcryptHash("secret", 12);
  // One worker and room for three checks, the running one included: a, b and c fill it, so d is
  // refused.
  password::Verifier verifier(1, 3);
  boost::asio::io_context io;
  std::map<char, std::optional<Verdict>> results;
  std::map<char, std::stop_source> clients;
  // The name and candidate are copied into the coroutine because these parameters are gone before
  // poll first runs it.
  auto start = [&](char name, std::string candidate) {
    boost::asio::co_spawn(
        io,
        [&, name, candidate]() -> boost::asio::awaitable<void> {
          results[name] = co_await verifier.Verify(stored, candidate, clients[name].get_token());
        },
        boost::asio::detached);
  };
  // a runs; b and c wait behind it; d finds the queue full.
  for (char name : {'a', 'b', 'c', 'd'}) {
    start(name, name == 'a' ? "secret" : "guess");
  }
  io.poll();
  EXPECT_EQ(results['d'], Verdict::kBusy);
  EXPECT_EQ(verifier.Counts().waiting, 3u);

  // b's and c's clients go: both leave the queue at once, while a still runs.
  clients['b'].request_stop();
  clients['c'].request_stop();
  io.poll();
  EXPECT_EQ(results['b'], Verdict::kSkipped);
  EXPECT_EQ(results['c'], Verdict::kSkipped);
  // Looking up a check that has not finished gives an empty optional, so nullopt means still
  // pending.
  EXPECT_EQ(results['a'], std::nullopt);
  EXPECT_EQ(verifier.Counts().waiting, 1u);

  // Their places are free for clients still there; one that has gone already is never queued.
  clients['f'].request_stop();
  start('e', "secret");
  start('f', "secret");
  io.poll();
  EXPECT_EQ(results['e'], std::nullopt);
  EXPECT_EQ(results['f'], Verdict::kSkipped);
  // Only a and e count here; f's stop was requested before it started, so it took no place.
  EXPECT_EQ(verifier.Counts().waiting, 2u);

  io.run();
  EXPECT_EQ(results['a'], Verdict::kMatch);
  EXPECT_EQ(results['e'], Verdict::kMatch);
  auto counts = verifier.Counts();
  EXPECT_EQ(counts.computed, 2u);
  // Skipped are b, c and f; computed are a and e; refused is d.
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.waiting, 0u);
}

TEST(Verify, RunsWhatIsQueuedBeforeItCloses) {
  using Verdict = password::Verifier::Verdict;
  std::string stored = testenv::BcryptHash("secret");
  password::Verifier verifier(1, 8);
  boost::asio::io_context io;
  std::vector<std::optional<Verdict>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i] = co_await verifier.Verify(stored, i % 2 == 0 ? "secret" : "guess");
        },
        boost::asio::detached);
  }
  // Lets all four coroutines reach Verify before Close; otherwise they would start on a closed
  // verifier and get kBusy.
  io.poll();
  verifier.Close();
  io.run();
  EXPECT_EQ(results, (std::vector<std::optional<Verdict>>{Verdict::kMatch, Verdict::kMismatch,
                                                          Verdict::kMatch, Verdict::kMismatch}));
  // Nothing is queued once closed.
  std::optional<Verdict> late;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { late = co_await verifier.Verify(stored, "secret"); },
      boost::asio::detached);
  // The earlier run left the context stopped, and without a restart the next run would return at
  // once and leave late empty.
  io.restart();
  io.run();
  EXPECT_EQ(late, Verdict::kBusy);
}

}  // namespace
