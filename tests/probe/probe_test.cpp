/*
 * Feeds HTTP statuses and bodies to the classifier and compares the success flag and the exact
 * message it returns. One parameterized test serves the tables of cases, which are grouped by the
 * stage that decides: the status, then the JSON decoding, then the presence of choices, then the
 * printed error value. The last test checks on its own the byte-limited cut at character
 * boundaries, the same rule that the quoted bodies in the first table follow.
 */
#include "probe/probe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

using namespace tessavi;

namespace {

// The expected texts for bodies one byte over this limit say 4097, so they hold only while the
// limit is 4096; the body lengths follow the constant, the sizes in the messages do not. Example
// for a straddling character: 4094 letters and two three-byte characters make 4100 bytes, the
// first of these would end at 4097, so the quote stops after 4094.
constexpr std::size_t kLimit = probe::kQuotedBodyLimit;

// One row of the tables below, filled by position, so the order of the fields matters to each
// case.
struct AnswerCase {
  const char* what;
  int status;
  // May hold invalid UTF-8; a byte that belongs to no character is counted alone, so 4095 letters
  // followed by two such bytes keep the first of them and lose the second.
  std::string body;
  bool success;
  // Compared in full, and empty for a success.
  std::string message;
  // The initializer reads body, which therefore has to be declared before it. A case sets this
  // field only when the answer was larger than what arrived: a body of exactly 4096 bytes with a
  // size of 10485760 still gets the ellipsis and the size, because the stated size decides whether
  // the quote counts as complete, not the length of the text at hand.
  std::size_t bodySize = body.size();  // the whole answer's size; `body` may be only its start
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of AnswerCase. Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.what;
}

class ClassifyAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Runs once per row of each suite instantiated below. The rows pin the precedence: 201 with
// choices still fails on its status, a 200 body with text after the first object fails in decoding
// even though that object has choices, and choices next to an error succeeds. An object with
// neither name gets the general format message. Printed numbers switch to an exponent at both
// ends: 0.0001 stays plain while 0.00001 becomes 1e-05, and 401 stays plain while 1000000 becomes
// 1e+06.
TEST_P(ClassifyAnswer, SucceedsOnlyOnChoicesAndExplainsEveryFailure) {
  const AnswerCase& c = GetParam();
  // The size is passed beside the body because the body may be only the start of the answer.
  probe::ProbeOutcome outcome = probe::ClassifyAnswer(c.status, c.body, c.bodySize);
  EXPECT_EQ(outcome.success, c.success);
  // Checked for successes too, so a message left behind on a success fails the test.
  EXPECT_EQ(outcome.message, c.message);
}

// A status other than 200 fails with the body quoted as received, whatever it holds: whole up to
// kQuotedBodyLimit bytes, beyond that its start (whole characters within the limit) and its size.
INSTANTIATE_TEST_SUITE_P(
    StatusOtherThan200, ClassifyAnswer,
    ::testing::Values(
        AnswerCase{"401 with an error object", 401, R"({"error":{"message":"bad key"}})", false,
                   R"(API 返回错误 (状态码: 401): {"error":{"message":"bad key"}})"},
        AnswerCase{"500 without body", 500, "", false, "API 返回错误 (状态码: 500): "},
        AnswerCase{"201 holding choices", 201, R"({"choices":[]})", false,
                   R"(API 返回错误 (状态码: 201): {"choices":[]})"},
        AnswerCase{"302 with text, line breaks and invalid UTF-8", 302, "moved\r\n上游\n\xFF end",
                   false, "API 返回错误 (状态码: 302): moved\r\n上游\n\xFF end"},
        AnswerCase{"429 with a body of exactly the limit", 429, std::string(kLimit, 'x'), false,
                   "API 返回错误 (状态码: 429): " + std::string(kLimit, 'x')},
        AnswerCase{"429 with a body one byte over the limit", 429, std::string(kLimit + 1, 'x'),
                   false,
                   "API 返回错误 (状态码: 429): " + std::string(kLimit, 'x') + "…(共 4097 字节)"},
        AnswerCase{
            "503 of which only the start arrived", 503, std::string(kLimit, 'y'), false,
            "API 返回错误 (状态码: 503): " + std::string(kLimit, 'y') + "…(共 10485760 字节)",
            10 * 1024 * 1024},
        AnswerCase{
            "500 whose last character would straddle the limit", 500,
            std::string(kLimit - 2, 'z') + "中文", false,
            "API 返回错误 (状态码: 500): " + std::string(kLimit - 2, 'z') + "…(共 4100 字节)"},
        AnswerCase{"500 with invalid bytes up to the limit, each counted alone", 500,
                   std::string(kLimit - 1, 'z') + "\xFF\xFF", false,
                   "API 返回错误 (状态码: 500): " + std::string(kLimit - 1, 'z') +
                       "\xFF…(共 4097 字节)"}));

// A 200 body that is not one JSON object (or null) fails with the decoder's reason.
INSTANTIATE_TEST_SUITE_P(
    NotAJsonObject, ClassifyAnswer,
    ::testing::Values(
        AnswerCase{"empty body", 200, "", false, "解析响应失败: unexpected end of JSON input"},
        AnswerCase{"plain text", 200, "upstream busy", false,
                   "解析响应失败: invalid character 'u' looking for beginning of value"},
        AnswerCase{"server-sent event lines", 200, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n",
                   false, "解析响应失败: invalid character 'd' looking for beginning of value"},
        AnswerCase{"an object followed by more", 200, R"({"choices":[]} {"choices":[]})", false,
                   "解析响应失败: invalid character '{' after top-level value"},
        AnswerCase{"cut short", 200, R"({"choices":[)", false,
                   "解析响应失败: unexpected end of JSON input"},
        AnswerCase{"top-level array", 200, R"([{"choices":[]}])", false,
                   "解析响应失败: cannot decode array into an object"},
        AnswerCase{"top-level string", 200, R"("choices")", false,
                   "解析响应失败: cannot decode string into an object"},
        AnswerCase{"top-level number", 200, "200", false,
                   "解析响应失败: cannot decode number into an object"},
        AnswerCase{"top-level boolean", 200, "true", false,
                   "解析响应失败: cannot decode boolean into an object"},
        AnswerCase{"a number too large for a double", 200, R"({"choices":[],"usage":1e400})", false,
                   "解析响应失败: number 1e400 is out of range"}));

// `choices` makes a success whatever its value, also next to `error`; top-level null is an
// object without members.
INSTANTIATE_TEST_SUITE_P(
    Choices, ClassifyAnswer,
    ::testing::Values(
        AnswerCase{"choices with an answer", 200,
                   R"({"id":"x","choices":[{"message":{"content":"hi"}}]})", true, ""},
        AnswerCase{"choices null", 200, R"({"choices":null})", true, ""},
        AnswerCase{"choices empty, white space around", 200, " \r\n\t{\"choices\":[]}\n", true, ""},
        AnswerCase{"choices wins over a later error", 200,
                   R"({"choices":[],"error":"quota exceeded"})", true, ""},
        AnswerCase{"choices wins over an earlier error", 200,
                   R"({"error":{"message":"x"},"choices":null})", true, ""},
        AnswerCase{"top-level null", 200, "null", false, "响应格式异常"},
        AnswerCase{"top-level null with white space", 200, " null \n", false, "响应格式异常"},
        AnswerCase{"empty object", 200, "{}", false, "响应格式异常"},
        AnswerCase{"names match exactly, not by case", 200, R"({"Choices":[],"ERROR":"x"})", false,
                   "响应格式异常"},
        AnswerCase{"other members only", 200, R"({"data":{"choices":[]}})", false,
                   "响应格式异常"}));

// `error` without `choices` fails with the value printed by kind.
INSTANTIATE_TEST_SUITE_P(
    ErrorPrinted, ClassifyAnswer,
    ::testing::Values(
        AnswerCase{"string, bare", 200, R"({"error":"bad key"})", false, "API 错误: bad key"},
        AnswerCase{"string with escapes", 200, R"({"error":"a\"b\\c\u4e2d\n"})", false,
                   "API 错误: a\"b\\c中\n"},
        AnswerCase{"empty string", 200, R"({"error":""})", false, "API 错误: "},
        AnswerCase{"integer", 200, R"({"error":401})", false, "API 错误: 401"},
        AnswerCase{"negative fraction", 200, R"({"error":-0.5})", false, "API 错误: -0.5"},
        AnswerCase{"a million in exponent form", 200, R"({"error":1000000})", false,
                   "API 错误: 1e+06"},
        AnswerCase{"large with digits", 200, R"({"error":1234567})", false,
                   "API 错误: 1.234567e+06"},
        AnswerCase{"small in exponent form", 200, R"({"error":0.00001})", false, "API 错误: 1e-05"},
        AnswerCase{"just above the exponent form", 200, R"({"error":0.0001})", false,
                   "API 错误: 0.0001"},
        AnswerCase{"true", 200, R"({"error":true})", false, "API 错误: true"},
        AnswerCase{"false", 200, R"({"error":false})", false, "API 错误: false"},
        AnswerCase{"null", 200, R"({"error":null})", false, "API 错误: <nil>"},
        AnswerCase{"array", 200, R"({"error":[1,"a b",null,[],{"k":false}]})", false,
                   "API 错误: [1 a b <nil> [] map[k:false]]"},
        AnswerCase{
            "object, names in byte order", 200,
            R"({"error":{"type":"insufficient_quota","message":"quota exceeded","code":null}})",
            false, "API 错误: map[code:<nil> message:quota exceeded type:insufficient_quota]"},
        AnswerCase{"empty object", 200, R"({"error":{}})", false, "API 错误: map[]"},
        AnswerCase{"the later of two errors", 200, R"({"error":"first","error":"second"})", false,
                   "API 错误: second"}));

}  // namespace

namespace {

// The result is the longest run of whole characters that fits the limit, counted in bytes. With
// two three-byte characters and a limit of 5, the first ends at 3 and the second would end at 6,
// so 3 bytes remain. A four-byte character at the start with a limit of 3 leaves nothing. Stray
// continuation bytes count as one character each, so two letters and three such bytes cut at 3
// keep one of them.
TEST(CutAtCharacter, CutsWithinTheLimitWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    // In bytes, not characters.
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},                            // é would be split
      {"a\xc3\xa9", 3, "a\xc3\xa9"},                    // exactly fits
      {"\xe9\x94\x99\xe8\xaf\xaf", 5, "\xe9\x94\x99"},  // 错误
      {"\xf0\x9f\x98\x80x", 3, ""},                     // a four-byte character at the start
      {"ab\x80\x80\x80", 3, "ab\x80"},  // a byte that starts no character counts as one
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // Names the text in a failure, since the cases share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tessavi::probe::CutAtCharacter(c.text, c.limit), c.cut);
  }
}

}  // namespace
