#include "password/verify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

using namespace tessavi;

namespace {

TEST(Verify, RunsOnThePoolAndResumesOnTheCallersThread) {
  std::string stored = testenv::BcryptHash("secret");
  boost::asio::io_context io;
  std::vector<bool> results;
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
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
