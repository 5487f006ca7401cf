/*
 * Pins the JSON reader and printer from strict to lenient use. DecodeObject takes a whole body
 * that must be one object or null, and its result is checked through json::Print, so a mismatch in
 * the first table can come from either side. A second table checks printing value by value, and
 * the last tests turn to Parse and ParseObjectMembers with their options. Both tables share the
 * Case type.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "json/print.h"

using namespace tessavi;

namespace {

// The decoded body printed whole, or "error: <text>".
std::string decodeAndPrint(std::string_view body) {
  // Success and failure end up in one string, so a table row can expect either without a separate
  // flag.
  auto decoded = json::DecodeObject(body);
  if (!decoded) {
    return "error: " + decoded.error().text;
  }
  return json::Print(*decoded);
}

// For DecodeObject, expected may be an error text; for Printer it is the printed form, as decoding
// must succeed there.
struct Case {
  std::string body;
  std::string expected;
};

// Shows a failing row by its JSON body; GoogleTest finds it through the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.body;
}

class DecodeObject : public ::testing::TestWithParam<Case> {};

// A bare null is accepted and gives an empty map, printed as "map[]" just like "{}".
TEST_P(DecodeObject, AcceptsExactlyOneObjectOrNull) {
  EXPECT_EQ(decodeAndPrint(GetParam().body), GetParam().expected) << GetParam().body;
}

// The last duplicate wins, so a:1 then a:3 prints a:3. Half a surrogate pair becomes U+FFFD while
// the escape after it is still read, and the bytes FF, E6 and B8 give one U+FFFD each. That
// literal is split before "b" because \xB8b would be read as one hex escape. Syntax errors come
// before type errors: "[1,2]" is the wrong kind, but "[1," is an unexpected end. In 01 the 0 is
// already a complete number, so the 1 is reported as stray.
INSTANTIATE_TEST_SUITE_P(
    Decoder, DecodeObject,
    ::testing::Values(
        Case{R"({"choices":[{"message":{"content":"hi"}}]})",
             "map[choices:[map[message:map[content:hi]]]]"},
        Case{" \r\n\t{\"choices\":null} \n", "map[choices:<nil>]"}, Case{"null", "map[]"},
        Case{"{}", "map[]"}, Case{R"({"a":1,"b":2,"a":3})", "map[a:3 b:2]"},
        Case{R"({"s":"\u00e9\ud83d\ude00\/"})", "map[s:é\U0001F600/]"},
        Case{R"({"s":"\ud800x\udc00\ud800\u0041"})", "map[s:\uFFFDx\uFFFD\uFFFDA]"},
        Case{"{\"s\":\"a\xFF\xE6\xB8"
             "b\"}",
             "map[s:a\uFFFD\uFFFD\uFFFDb]"},
        // Failures, each naming its problem.
        Case{"", "error: unexpected end of JSON input"},
        Case{"  \n", "error: unexpected end of JSON input"},
        Case{R"({"a":)", "error: unexpected end of JSON input"},
        Case{R"({"a":"unterminated)", "error: unexpected end of JSON input"},
        Case{"x", "error: invalid character 'x' looking for beginning of value"},
        Case{"data: {\"choices\":[]}\n\n",
             "error: invalid character 'd' looking for beginning of value"},
        Case{"\xEF\xBB\xBF{}", "error: invalid character '\\xef' looking for beginning of value"},
        Case{"[1,2]", "error: cannot decode array into an object"},
        Case{R"("text")", "error: cannot decode string into an object"},
        Case{"42", "error: cannot decode number into an object"},
        Case{"true", "error: cannot decode boolean into an object"},
        Case{"[1,", "error: unexpected end of JSON input"},
        Case{R"({"a":1} x)", "error: invalid character 'x' after top-level value"},
        Case{R"({"a":1}{})", "error: invalid character '{' after top-level value"},
        Case{R"({"a" 1})", "error: invalid character '1' after object key"},
        Case{R"({"a":1 "b":2})", "error: invalid character '\"' after object key:value pair"},
        Case{R"({a:1})", "error: invalid character 'a' looking for beginning of object key string"},
        Case{R"({"a":1,})",
             "error: invalid character '}' looking for beginning of object key string"},
        Case{R"({"a":[1 2]})", "error: invalid character '2' after array element"},
        Case{R"({"a":tru})", "error: invalid character '}' in literal true (expecting 'e')"},
        Case{R"({"a":01})", "error: invalid character '1' after object key:value pair"},
        Case{R"({"a":1.})", "error: invalid character '}' after decimal point in numeric literal"},
        Case{R"({"a":1e})", "error: invalid character '}' in exponent of numeric literal"},
        Case{R"({"a":-})", "error: invalid character '}' in numeric literal"},
        Case{R"({"a":"\q"})", "error: invalid character 'q' in string escape code"},
        Case{R"({"a":"\u12G4"})",
             "error: invalid character 'G' in \\u hexadecimal character escape"},
        Case{"{\"a\":\"x\ny\"}", "error: invalid character '\\n' in string literal"},
        Case{R"({"a":1e400})", "error: number 1e400 is out of range"}));

TEST(Decoder, LimitsNestingDepth) {
  // The outer object is one level, so levels - 1 arrays go inside it: nested(3) is {"a":[[]]}.
  // levels must be at least 1.
  auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Tries both sides of the limit: exactly kMaxDepth levels pass, and one more fails.
  EXPECT_TRUE(json::DecodeObject(nested(json::kMaxDepth)).has_value());
  auto tooDeep = json::DecodeObject(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().text, "nesting deeper than 1000 levels");
}

// Numbers too small for a double are rounded, not refused as 1e400 is: 1e-400 becomes 0, and
// -4.9e-324 becomes the denormal nearest zero, whose shortest form is -5e-324.
TEST(Decoder, TinyNumbersBecomeZeroOrDenormal) {
  EXPECT_EQ(decodeAndPrint(R"({"a":1e-400,"b":-4.9e-324})"), "map[a:0 b:-5e-324]");
}

class Printer : public ::testing::TestWithParam<Case> {};

TEST_P(Printer, PrintsDecodedValues) {
  // DecodeObject does not accept bare values, so the row's text is pasted in as member "v" and
  // taken out again with at("v"). It must therefore be valid JSON by itself.
  auto decoded = json::DecodeObject("{\"v\":" + GetParam().body + "}");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(json::Print(decoded->at("v")), GetParam().expected) << GetParam().body;
}

// Numbers print with the fewest digits that read back the same. 123456 stays plain but 1000000
// becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. Strings have no quotes, so "a
// b" inside an array looks like two elements and an empty string prints nothing. Keys are sorted
// by their bytes: B, a, b, é.
INSTANTIATE_TEST_SUITE_P(
    Decoder, Printer,
    ::testing::Values(
        Case{"401", "401"}, Case{"0.5", "0.5"}, Case{"-3.25", "-3.25"}, Case{"0", "0"},
        Case{"-0", "-0"}, Case{"1.0", "1"}, Case{"0.1", "0.1"}, Case{"123456", "123456"},
        Case{"1e6", "1e+06"}, Case{"1000000", "1e+06"}, Case{"1234567", "1.234567e+06"},
        Case{"0.0001", "0.0001"}, Case{"0.00001", "1e-05"}, Case{"1e100", "1e+100"},
        Case{"12345678901234567890", "1.2345678901234567e+19"}, Case{"true", "true"},
        Case{"false", "false"}, Case{"null", "<nil>"}, Case{R"("bad key")", "bad key"},
        Case{R"("")", ""}, Case{"[]", "[]"},
        Case{R"([1,"a b",null,[2,[]],{}])", "[1 a b <nil> [2 []] map[]]"}, Case{"{}", "map[]"},
        Case{R"({"message":"quota exceeded","type":"insufficient_quota","code":null})",
             "map[code:<nil> message:quota exceeded type:insufficient_quota]"},
        Case{R"({"b":1,"é":2,"B":{"z":[true]},"a":"x"})", "map[B:map[z:[true]] a:x b:1 é:2]"}));

// ParseObjectMembers returns a list, not a map, so both "b" members survive in the order written.
// firstValueOnly lets it pass over " tail".
TEST(Parse, KeepsIntegersWhenAskedAndOrderOfMembers) {
  auto members = json::ParseObjectMembers(R"({"b":9223372036854775807,"a":1.0,"b":2} tail)",
                                          json::ParseOptions{.firstValueOnly = true});
  ASSERT_TRUE(members.has_value()) << members.error().text;
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  // INT64_MAX has no exact double, so this value would be lost if integers were not kept as such.
  EXPECT_EQ(*(*members)[0].second.As<std::int64_t>(), INT64_MAX);
  // The decimal point makes 1.0 a double, although its value is whole.
  EXPECT_EQ(*(*members)[1].second.As<double>(), 1.0);
  EXPECT_EQ(*(*members)[2].second.As<std::int64_t>(), 2);
  // Beyond 64 bits an integer becomes a double; without the option every number is one.
  auto big = json::Parse("9223372036854775808");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->Is<double>());
  auto asDouble = json::Parse("7", json::ParseOptions{.keepIntegers = false});
  ASSERT_TRUE(asDouble.has_value());
  EXPECT_TRUE(asDouble->Is<double>());
}

// The option ignores what follows the first value, so "12 34" parses, but that value must still be
// there and be closed: "[1" and an empty text fail. The last check shows that the stray bracket is
// an error without the option.
TEST(Parse, FirstValueOnlyStillNeedsACompleteValue) {
  json::ParseOptions first{.firstValueOnly = true};
  EXPECT_TRUE(json::Parse("[1] ] garbage", first).has_value());
  EXPECT_TRUE(json::Parse("12 34", first).has_value());
  EXPECT_FALSE(json::Parse("[1", first).has_value());
  EXPECT_FALSE(json::Parse("", first).has_value());
  EXPECT_FALSE(json::Parse("[1] ]", json::ParseOptions{}).has_value());
}

}  // namespace
