/*
 * Checks a cursor that lets rows be read again without taking one twice: Take tells whether an id
 * is new, and Settle, called after each reading, moves the point where the next one starts.
 */
#include "store/cursor.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tessavi;

namespace {

TEST(Cursor, TakesEachRowOnceAndGoesBackByTheOverlapForRowsCommittedLate) {
  store::Cursor cursor(10);
  EXPECT_EQ(cursor.From(), 0);
  struct Case {
    const char* what;
    std::vector<std::int64_t> read;  // the ids one reading returned, in order
    std::vector<bool> fresh;
    std::int64_t from;  // where the next reading starts
  } readings[] = {
      {"the first rows", {1, 2, 3}, {true, true, true}, 0},
      {"read again within the overlap", {1, 2, 3, 5}, {false, false, false, true}, 0},
      {"a row committed after a higher one",
       {1, 2, 3, 4, 5, 20},
       {false, false, false, true, false, true},
       10},
      {"a late row within the overlap", {12, 20, 21}, {true, false, true}, 11},
      {"below the overlap it is no longer looked for", {11, 12, 21}, {false, false, false}, 11},
  };
  for (const Case& c : readings) {
    SCOPED_TRACE(c.what);
    std::vector<bool> fresh;
    for (std::int64_t id : c.read) {
      fresh.push_back(cursor.Take(id));
    }
    // From ends up 10 below the highest id taken, but not below 0: 5 gives 0, 20 gives 10, 21
    // gives 11. An id at From itself is no longer new, as 11 shows in the last reading.
    cursor.Settle();
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_EQ(cursor.From(), c.from);
  }
}

}  // namespace
