/*
 * Checks two pure text functions against tables of inputs: one normalizes slash-separated paths,
 * the other recognizes IP addresses.
 */
#include "web/http_util.h"

#include <gtest/gtest.h>

#include <utility>

using namespace tessavi;

namespace {

TEST(CleanPath, ResolvesDotsAndSlashes) {
  // A rooted path drops ".." at the top, while a relative one keeps it: in "a/../../b" the first
  // ".." cancels "a" and the second remains.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"/a/b/..", "/a"},
      {"abc/", "abc"},
      {"/.x/..y", "/.x/..y"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(web::CleanPath(in), out) << in;
  }
}

TEST(IsIpAddress, AcceptsTextualAddressesOnly) {
  for (const char* ok : {"10.0.0.1", "255.255.255.255", "::1", "2001:db8::2", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(web::IsIpAddress(ok)) << ok;
  }
  // Leading zeros, zone names, ports, brackets and blanks are refused.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "010.0.0.1", "host", "fe80::1%eth0",
                          " 10.0.0.1", "10.0.0.1:80", "[::1]"}) {
    EXPECT_FALSE(web::IsIpAddress(bad)) << bad;
  }
}

}  // namespace
