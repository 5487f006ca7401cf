/*
 * Pins the exact text that json::AppendString, json::AppendDouble and json::Writer append to a
 * caller's std::string. Strings and doubles run as tables of cases through parameterized suites,
 * and a separate loop moves each escape through a longer text. The Writer tests chain calls on one
 * output string: members come out in call order, and the commas are the Writer's work, not the
 * caller's.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

using namespace tessavi;

namespace {

// Starts from an empty string, so the result is exactly what one call appends, surrounding quotes
// included.
std::string encodeString(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

struct EscapeCase {
  const char* what;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label when a case
// fails, in place of a dump of the object's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.what;
}

class StringEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscapes, WritesTheExpectedText) {
  const auto& c = GetParam();
  EXPECT_EQ(encodeString(c.input), "\"" + c.expected + "\"") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Writer, StringEscapes,
    ::testing::Values(
        EscapeCase{"plain ASCII", "gpt-4o-mini /v1", "gpt-4o-mini /v1"},
        EscapeCase{"empty", "", ""}, EscapeCase{"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"short control escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        EscapeCase{"other control characters", std::string("\x00\x01\x1f", 3),
                   "\\u0000\\u0001\\u001f"},
        EscapeCase{"DEL stays",
                   "a\x7f"
                   "b",
                   "a\x7f"
                   "b"},
        EscapeCase{"HTML-safe escapes", "<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
        EscapeCase{"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        EscapeCase{"neighbour of the separators stays", "\u2027\u202a", "\u2027\u202a"},
        EscapeCase{"valid multi-byte text stays", "渠道 é \U0001F600 \uFFFD",
                   "渠道 é \U0001F600 \uFFFD"},
        EscapeCase{"lone continuation byte",
                   "a\x80"
                   "b",
                   "a\\ufffdb"},
        EscapeCase{"truncated sequence, each byte replaced",
                   "\xE6\xB8"
                   "a",
                   "\\ufffd\\ufffda"},
        EscapeCase{"truncated sequence at the end", "ab\xF0\x9F\x98", "ab\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"overlong two-byte form", "\xC0\xAF", "\\ufffd\\ufffd"},
        EscapeCase{"overlong three-byte form", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"UTF-16 surrogate encoded in UTF-8", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"never-valid lead bytes", "\xF5\xFF", "\\ufffd\\ufffd"},
        EscapeCase{"valid after invalid", "\xFF\xE6\xB8\xA0", "\\ufffd渠"}));

TEST(Writer, FindsEveryEscapeWhereverItStandsInLongText) {
  struct Tricky {
    std::string raw;
    std::string escaped;
  };
  // The é row expects no change: its bytes lie above 0x7F like those of the 0xFF and U+2028 rows,
  // so a test for high bytes alone is not enough to decide on an escape.
  const Tricky trickyBytes[] = {{"\"", "\\\""},
                                {"\\", "\\\\"},
                                {"<", "\\u003c"},
                                {">", "\\u003e"},
                                {"&", "\\u0026"},
                                {"\n", "\\n"},
                                {"\x1f", "\\u001f"},
                                {"\xFF", "\\ufffd"},
                                {"\u2028", "\\u2028"},
                                {"é", "é"},
                                {std::string(1, '\0'), "\\u0000"}};
  for (const auto& tricky : trickyBytes) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + tricky.raw + std::string(20 - at, 'b');
      std::string expected =
          "\"" + std::string(at, 'a') + tricky.escaped + std::string(20 - at, 'b') + "\"";
      EXPECT_EQ(encodeString(text), expected) << tricky.escaped << " at " << at;
    }
  }
}

struct DoubleCase {
  double value;
  const char* expected;
};

class Doubles : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(Doubles, ShortestPlainFormUnlessVerySmallOrLarge) {
  std::string out;
  json::AppendDouble(out, GetParam().value);
  EXPECT_EQ(out, GetParam().expected);
}

// 1e20 and 1e-6 are still written plainly, while 1e21 and 1e-7 switch to the exponent form with a
// sign and at least two exponent digits. 0.1 + 0.2 needs 17 digits to read back as the same
// double. JSON has no NaN or infinity, so both become null.
INSTANTIATE_TEST_SUITE_P(
    Writer, Doubles,
    ::testing::Values(DoubleCase{0, "0"}, DoubleCase{1234 / 1000.0, "1.234"},
                      DoubleCase{50 / 1000.0, "0.05"}, DoubleCase{30001 / 1000.0, "30.001"},
                      DoubleCase{1, "1"}, DoubleCase{-3.25, "-3.25"},
                      DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{1e20, "100000000000000000000"}, DoubleCase{1e21, "1e+21"},
                      DoubleCase{1.5e300, "1.5e+300"}, DoubleCase{1e-6, "0.000001"},
                      DoubleCase{1e-7, "1e-07"}, DoubleCase{-2.5e-8, "-2.5e-08"},
                      DoubleCase{std::nan(""), "null"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "null"}));

// Both ends of the 64-bit range must keep all their digits, which a detour through double would
// lose.
TEST(Writer, IntegersAsJsonIntegers) {
  std::string out;
  json::Writer w(out);
  w.BeginArray()
      .Int(0)
      .Int(-1)
      .Int(std::numeric_limits<std::int64_t>::min())
      .Int(std::numeric_limits<std::int64_t>::max())
      .EndArray();
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807]");
}

TEST(Writer, RecordsKeepTheirOwnMemberOrderAndCommas) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  // Two records in one array show that the comma state starts afresh in each object and is
  // restored after the empty array and object nested inside.
  for (int id : {2, 1}) {
    w.BeginObject().Key("id").Int(id).Key("name").String("a<b").Key("base_url").Null();
    w.Key("tags").BeginArray().EndArray().Key("empty").BeginObject().EndObject();
    w.Key("ok").Bool(id == 2).Key("time").Double(0.5).Key("raw").Raw("[1,2]").EndObject();
  }
  w.EndArray();
  EXPECT_EQ(out, R"([{"id":2,"name":"a\u003cb","base_url":null,"tags":[],"empty":{},"ok":true,)"
                 R"("time":0.5,"raw":[1,2]},{"id":1,"name":"a\u003cb","base_url":null,"tags":[],)"
                 R"("empty":{},"ok":false,"time":0.5,"raw":[1,2]}])");
}

}  // namespace
