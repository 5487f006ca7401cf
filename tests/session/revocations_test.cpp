#include "session/revocations.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

session::Signature cookie(std::int64_t issued, std::string id) {
  return session::Signature{issued, std::move(id)};
}

TEST(Revocations, RefuseWhatWasSignedOutAndTurnOverflowIntoACutoff) {
  constexpr std::int64_t now = 1'800'000'000;
  session::Revocations revoked(2);
  revoked.Revoke(cookie(now - 30, "a"), now);
  revoked.Revoke(cookie(now - 20, "b"), now);
  EXPECT_TRUE(revoked.Refuses(cookie(now - 30, "a")));
  EXPECT_TRUE(revoked.Refuses(cookie(now - 20, "b")));
  EXPECT_FALSE(revoked.Refuses(cookie(now - 30, "other")));

  // Full: the oldest revocation becomes a cutoff that also refuses what was signed with it or
  // before; nothing revoked is let through again.
  revoked.Revoke(cookie(now - 10, "c"), now);
  EXPECT_EQ(revoked.IssuedBefore(), now - 29);
  for (const auto& refused : {cookie(now - 30, "a"), cookie(now - 20, "b"), cookie(now - 10, "c"),
                              cookie(now - 30, "other"), cookie(now - 1000, "older")}) {
    EXPECT_TRUE(revoked.Refuses(refused)) << refused.id;
  }
  EXPECT_FALSE(revoked.Refuses(cookie(now - 29, "newer")));
  EXPECT_EQ(revoked.Size(), 2u);

  // Revocations of cookies past their age make room without moving the cutoff.
  const std::int64_t later = now - 20 + session::CookieCodec::kMaxAge + 1;
  revoked.Revoke(cookie(later, "d"), later);
  EXPECT_EQ(revoked.IssuedBefore(), now - 29);
  EXPECT_TRUE(revoked.Refuses(cookie(later, "d")));
  EXPECT_TRUE(revoked.Refuses(cookie(now - 10, "c")));
}

}  // namespace
