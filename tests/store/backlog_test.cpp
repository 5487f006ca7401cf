/*
 * Checks a bounded queue of results waiting to be written. Push adds at the new end and Take hands
 * out the oldest, which stay counted in Size until Written confirms them or PutBack returns them.
 * Where the bound is passed, the oldest go and Dropped counts them.
 */
#include "store/backlog.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tessavi;

namespace {

store::Record result(std::int64_t channel) {
  store::Record r;
  r.channelId = channel;
  return r;
}

std::vector<std::int64_t> channels(const std::vector<store::Record>& batch) {
  std::vector<std::int64_t> ids;
  for (const auto& r : batch) {
    ids.push_back(r.channelId);
  }
  return ids;
}

TEST(Backlog, KeepsTheNewestWithinItsBoundAndCountsWhatItDrops) {
  store::Backlog backlog(3);
  for (int i = 1; i <= 5; ++i) {
    backlog.Push(result(i));
  }
  EXPECT_EQ(backlog.Size(), 3u);
  EXPECT_EQ(backlog.Dropped(), 2u);
  EXPECT_EQ(channels(backlog.Take(2)), (std::vector<std::int64_t>{3, 4}));
  // Taken to be written, they still wait until they are.
  EXPECT_EQ(backlog.Size(), 3u);
  backlog.Written(2);
  EXPECT_EQ(backlog.Size(), 1u);
  // Asking for more than there is gives what is left; the next call gives nothing, as 5 is already
  // out.
  EXPECT_EQ(channels(backlog.Take(10)), (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(backlog.Take(10).empty());
  backlog.Written(1);
  EXPECT_EQ(backlog.Size(), 0u);
  EXPECT_EQ(backlog.Dropped(), 2u);
}

TEST(Backlog, ABatchPutBackIsWrittenFirstAndStillBounded) {
  struct Case {
    const char* what;
    int pushedWhileWriting;
    std::vector<std::int64_t> next;
    std::uint64_t dropped;
  } cases[] = {
      {"nothing came meanwhile", 0, {1, 2}, 0},
      {"room for both", 1, {1, 2, 3}, 0},
      {"the bound is met: the oldest go", 3, {2, 3, 4, 5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store::Backlog backlog(4);
    backlog.Push(result(1));
    backlog.Push(result(2));
    auto batch = backlog.Take(2);
    for (int i = 0; i < c.pushedWhileWriting; ++i) {
      backlog.Push(result(3 + i));
    }
    // A batch that is out does not count against the bound: with three pushes this is 5 while the
    // bound is 4. Only PutBack has to fit all five into 4, and so drops result 1.
    EXPECT_EQ(backlog.Size(), 2u + c.pushedWhileWriting);
    backlog.PutBack(std::move(batch));
    EXPECT_EQ(backlog.Size(), c.next.size());
    EXPECT_EQ(channels(backlog.Take(10)), c.next);
    EXPECT_EQ(backlog.Dropped(), c.dropped);
  }
}

}  // namespace
