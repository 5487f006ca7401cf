/*
 * Checks how the rate-limit headers of an answer become figures kept per channel. Two parsers turn
 * header text into an optional number, and text they cannot read becomes an absent value, not
 * zero. Observe picks the known headers out of an answer and stores them under the channel's id,
 * Of reads them back, and Write and Json put out what is stored. The store is bounded, so the
 * order of the Observe calls decides which channels are still there.
 */
#include "probe/headroom.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/exposition.h"

using namespace tessavi;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// A duration is the sum of its number and unit pairs: 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5. A
// lone number counts as seconds, and spaces are allowed around the text but not inside it. The
// bytes c2 b5 are the micro sign in UTF-8, read like the u in us.
TEST(ResetSeconds, ReadsDurationsAndPlainSeconds) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  } cases[] = {
      {"1s", 1},
      {"6m0s", 360},
      {"20ms", 0.02},
      {"1h2m3.5s", 3723.5},
      {"0s", 0},
      {"30", 30},
      {"0.5", 0.5},
      {" 12ms ", 0.012},
      {"1.5h", 5400},
      {"7m12.3s", 432.3},
      {"250us", 0.00025},
      {"250\xc2\xb5s", 0.00025},
      {"3ns", 3e-9},
      {".5s", 0.5},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"s", std::nullopt},
      {"5x", std::nullopt},
      {"1m30", std::nullopt},  // a number without its unit after a unit
      {"-1s", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"1 s", std::nullopt},
      {"1..2s", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto seconds = probe::ParseResetSeconds(c.text);
    // An ASSERT ends the test on a mismatch, so the dereference below cannot reach an empty
    // optional.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_NEAR(*seconds, *c.seconds, 1e-12 + *c.seconds * 1e-12);
    }
  }
}

TEST(Remaining, ReadsNonNegativeNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"499", 499},          {"0", 0},
      {" 150000 ", 150000},  {"12.5", 12.5},
      {"", std::nullopt},    {"-3", std::nullopt},
      {"12k", std::nullopt}, {"1e5", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Equal when both are empty or both hold the same number, so a refused text must give no
    // value, not 0.
    EXPECT_EQ(probe::ParseRemaining(c.text), c.value);
  }
}

TEST(Headroom, AnAnswerWithTheHeadersReplacesTheChannelsFiguresWhole) {
  probe::Headroom headroom;
  headroom.Observe(7, Lines{{"Content-Type", "application/json"}});
  EXPECT_EQ(headroom.Channels(), 0u) << "an answer without the headers keeps nothing";

  // Names match in either case, so the last line repeats the first one, and its 1 must not replace
  // 499.
  headroom.Observe(7, Lines{{"X-RateLimit-Remaining-Requests", "499"},
                            {"x-ratelimit-remaining-tokens", "149984"},
                            {"x-ratelimit-reset-requests", "120ms"},
                            {"x-ratelimit-reset-tokens", "6m0s"},
                            {"x-ratelimit-remaining-requests", "1"}});
  auto figures = headroom.Of(7);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->remainingRequests, 499) << "the first header of a name counts";
  EXPECT_EQ(figures->remainingTokens, 149984);
  EXPECT_DOUBLE_EQ(figures->resetRequestsSeconds.value(), 0.12);
  EXPECT_EQ(figures->resetTokensSeconds, 360);

  headroom.Observe(7, Lines{{"Server", "x"}});
  EXPECT_EQ(headroom.Of(7)->remainingRequests, 499) << "an answer without the headers";

  // One readable header is enough to replace the whole set: the 149984 tokens and the 360 seconds
  // go, though this answer has nothing to put in their place.
  headroom.Observe(
      7, Lines{{"x-ratelimit-remaining-requests", "0"}, {"x-ratelimit-reset-tokens", "soon"}});
  figures = headroom.Of(7);
  EXPECT_EQ(figures->remainingRequests, 0);
  EXPECT_FALSE(figures->remainingTokens) << "figures of one answer only";
  EXPECT_FALSE(figures->resetTokensSeconds) << "a form not understood is absent";
  EXPECT_FALSE(figures->resetRequestsSeconds);
}

TEST(Headroom, KeepsTheChannelsHeardFromMostRecently) {
  probe::Headroom headroom(2);
  auto lines = [](int n) { return Lines{{"x-ratelimit-remaining-requests", std::to_string(n)}}; };
  headroom.Observe(1, lines(1));
  headroom.Observe(2, lines(2));
  headroom.Observe(1, lines(11));  // 1 is now heard from after 2
  headroom.Observe(3, lines(3));
  EXPECT_EQ(headroom.Channels(), 2u);
  EXPECT_FALSE(headroom.Of(2));
  EXPECT_EQ(headroom.Of(1)->remainingRequests, 11);
  EXPECT_EQ(headroom.Of(3)->remainingRequests, 3);
  headroom.Observe(4, lines(4));  // 1 goes, though not the last one kept
  // Hearing from 3 again makes 4 the oldest; without this step channel 5 would push out 3.
  headroom.Observe(3, lines(33));
  headroom.Observe(5, lines(5));  // 4 goes
  EXPECT_EQ(headroom.Channels(), 2u);
  EXPECT_FALSE(headroom.Of(1));
  EXPECT_FALSE(headroom.Of(4));
  EXPECT_EQ(headroom.Of(3)->remainingRequests, 33);
  EXPECT_EQ(headroom.Of(5)->remainingRequests, 5);
}

TEST(Headroom, WritesGaugesForTheFiguresReportedAndJsonForAll) {
  probe::Headroom headroom;
  headroom.Observe(
      12, Lines{{"x-ratelimit-remaining-requests", "5"}, {"x-ratelimit-reset-requests", "1.5s"}});
  headroom.Observe(3, Lines{{"x-ratelimit-remaining-tokens", "900"}});
  headroom.Observe(100, Lines{{"x-ratelimit-remaining-requests", "7"}});
  metrics::Exposition out;
  headroom.Write(out);
  const std::string& text = out.Text();
  EXPECT_NE(text.find("tessavi_channel_ratelimit_remaining_requests{id=\"12\"} 5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tessavi_channel_ratelimit_reset_requests_seconds{id=\"12\"} 1.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tessavi_channel_ratelimit_remaining_tokens{id=\"3\"} 900\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tessavi_channel_ratelimit_remaining_requests{id=\"3\"}"), std::string::npos)
      << "channel 3 reported no request figure";
  // Ordered as numbers: as text, 100 would come before 12.
  EXPECT_LT(text.find("remaining_requests{id=\"12\"}"), text.find("remaining_requests{id=\"100\"}"))
      << "by id";
  // Searched without labels, so a heading for the empty family would fail too.
  EXPECT_EQ(text.find("reset_tokens_seconds"), std::string::npos)
      << "no family where no channel reported the figure";

  // Json names every figure and writes null for an absent one, where the gauges leave it out. Its
  // keys are in text order, 100, 12, 3. The times are read back because the test does not set
  // them.
  std::string json = headroom.Json();
  std::string time3 = std::to_string(headroom.Of(3)->time);
  std::string time12 = std::to_string(headroom.Of(12)->time);
  std::string time100 = std::to_string(headroom.Of(100)->time);
  EXPECT_EQ(json, R"({"100":{"remaining_requests":7,"remaining_tokens":null,)"
                  R"("reset_requests_seconds":null,"reset_tokens_seconds":null,"time":)" +
                      time100 +
                      R"(},"12":{"remaining_requests":5,"remaining_tokens":null,)"
                      R"("reset_requests_seconds":1.5,"reset_tokens_seconds":null,"time":)" +
                      time12 +
                      R"(},"3":{"remaining_requests":null,"remaining_tokens":900,)"
                      R"("reset_requests_seconds":null,"reset_tokens_seconds":null,"time":)" +
                      time3 + "}}");
}

}  // namespace
