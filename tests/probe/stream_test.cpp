/*
 * Plays answers to a chat completion request into a StreamReader with made-up arrival times and
 * checks the verdict on them. Small builders make the JSON chunks and wrap them as server-sent
 * events; read feeds the slices in order until one is refused, then calls Finish and Judge. The
 * first token is timed by the slice that completed its event, so the tests control both where the
 * bytes are cut and when each part comes. TokensPerSecond, which turns such times and a token
 * count into a speed, is checked on its own.
 */
#include "probe/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace tessavi;
using probe::FailureClass;
using probe::StreamReader;

namespace {

using namespace std::chrono_literals;
using Clock = StreamReader::Clock;

// The clock's epoch; times are offsets from it, so no test waits or reads a real clock.
const Clock::time_point kStart{};

struct Slice {
  int atMs;
  std::string bytes;
};

std::string chunk(std::string_view delta) {
  return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":null}]})";
}
// The end goes in twice: once to close the data line and once as the blank line that completes the
// event.
std::string event(std::string_view json, std::string_view end = "\n") {
  return "data: " + std::string(json) + std::string(end) + std::string(end);
}

// Empty text is no output: neither this event nor kEmpty may set the first token.
const std::string kRole = event(chunk(R"({"role":"assistant","content":""})"));
const std::string kEmpty = event(chunk(R"({"content":""})"));
std::string content(int i) {
  return event(chunk(R"({"content":"t)" + std::to_string(i) + R"( "})"));
}
// Its choices are empty, so it brings only the count. The verdict takes completion_tokens, 40, not
// the total of 49 that includes the prompt.
const std::string kUsage =
    event(R"({"id":"c","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":40,)"
          R"("total_tokens":49}})");
const std::string kDone = "data: [DONE]\n\n";

// Finish is called even after a refused slice or when nothing was fed. It tells the reader that no
// more bytes come, which an event without its closing blank line or an empty body needs before it
// can be judged.
StreamReader::Verdict read(const std::vector<Slice>& slices, int endMs) {
  StreamReader reader;
  for (const Slice& s : slices) {
    if (!reader.Feed(s.bytes, kStart + std::chrono::milliseconds(s.atMs))) {
      break;
    }
  }
  reader.Finish(kStart + std::chrono::milliseconds(endMs));
  return reader.Judge();
}

// Keeps a missing time missing, so that no first token is not mistaken for one at 0 ms.
std::optional<int> ms(const std::optional<Clock::time_point>& t) {
  if (!t) {
    return std::nullopt;
  }
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*t - kStart).count());
}

TEST(StreamReader, JudgesEachFramingOfTheStream) {
  struct Case {
    const char* name;
    std::vector<Slice> slices;
    bool success;
    std::string message;  // the start of the message
    FailureClass failureClass;
    // A failed case may still have one: the stream cut off before [DONE] had its first text at 2
    // ms. For a failure it is checked only where a value is given.
    std::optional<int> firstTokenMs;
    std::optional<std::int64_t> tokens;
    // True when the tokens are chunks counted for want of a usage figure. The reasoning case has
    // two reasoning chunks and one content chunk, so 3.
    bool estimated = false;
    // False when the body is one plain JSON object, not events. Its first token is then the slice
    // that completed it: 90 in the case with slices at 50 and 90.
    bool streamed = true;
  };
  const std::vector<Case> cases = {
      {"role and empty chunks do not count; usage gives the tokens",
       {{5, kRole}, {6, kEmpty}, {800, content(0)}, {820, content(1)}, {840, kUsage + kDone}},
       true,
       "",
       FailureClass::kOk,
       800,
       40},
      {"no usage: counted chunks, estimated",
       {{5, kRole}, {300, content(0)}, {310, content(1) + content(2)}, {320, kDone}},
       true,
       "",
       FailureClass::kOk,
       300,
       3,
       true},
      {"reasoning text counts as a first token",
       {{5, kRole},
        {100, event(chunk(R"({"reasoning_content":"hmm"})"))},
        {200, event(chunk(R"({"reasoning":"so"})"))},
        {300, content(0) + kDone}},
       true,
       "",
       FailureClass::kOk,
       100,
       3,
       true},
      {"CRLF framing, comments, an event name and an id",
       {{1, ": keep-alive\r\n\r\n"},
        {2, "event: message\r\nid: 1\r\ndata: " + chunk(R"({"content":"a"})") + "\r\n\r\n"},
        {3, "retry: 10\r\n" + event(chunk(R"({"content":"b"})"), "\r\n") + "data: [DONE]\r\n\r\n"}},
       true,
       "",
       FailureClass::kOk,
       2,
       2,
       true},
      {"CR alone ends lines",
       {{1, event(chunk(R"({"content":"a"})"), "\r") + "data: [DONE]\r\r"}},
       true,
       "",
       FailureClass::kOk,
       1,
       1,
       true},
      {"multi-line data joined with a line feed",
       {{7, "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\n" + kDone}},
       true,
       "",
       FailureClass::kOk,
       7,
       1,
       true},
      {"no blank line after the last event",
       {{4, content(0) + "data: [DONE]"}},
       true,
       "",
       FailureClass::kOk,
       4,
       1,
       true},
      {"events after [DONE] are ignored",
       {{4, content(0) + kDone + event(R"({"error":"late"})")}},
       true,
       "",
       FailureClass::kOk,
       4,
       1,
       true},
      {"cut off before [DONE]",
       {{1, kRole}, {2, content(0)}},
       false,
       "读取响应失败: 响应流在 [DONE] 之前结束",
       FailureClass::kBadAnswer,
       2,
       std::nullopt},
      {"[DONE] without any content",
       {{1, kRole + kEmpty + kDone}},
       false,
       "响应格式异常: 响应流中没有输出内容",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt},
      {"an error object mid-stream is classified",
       {{1, kRole},
        {2, content(0)},
        {3, event(R"({"error":{"message":"Rate limit reached","type":"requests",)"
                  R"("code":"rate_limit_exceeded"}})")}},
       false,
       "API 错误: map[code:rate_limit_exceeded message:Rate limit reached type:requests]",
       FailureClass::kRateLimited,
       2,
       std::nullopt},
      {"an error event with a quota code",
       {{1, "event: error\ndata: {\"code\":\"insufficient_quota\",\"message\":\"no\"}\n\n"}},
       false,
       "API 错误: ",
       FailureClass::kQuota,
       std::nullopt,
       std::nullopt},
      {"a data line that is not JSON",
       {{1, "data: {nope\n\n"}},
       false,
       "解析响应失败: ",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt},
      {"an empty body",
       {},
       false,
       "解析响应失败: 回答为空",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt},
      {"an event beyond the bound",
       {{1, "data: \"" + std::string(StreamReader::kEventLimit, 'x') + "\"\n\n"}},
       false,
       "读取响应失败: 流中的事件超过 8192 字节",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt},
      {"many short data lines of one event add up to the bound",
       {{1,
         [] {
           std::string s;
           // Each line adds one x, so the x's alone just reach the bound, and the line feeds that
           // join data lines take the event past it.
           for (std::size_t i = 0; i < StreamReader::kEventLimit; ++i) {
             s += "data: x\n";
           }
           return s;
         }()}},
       false,
       "读取响应失败: 流中的事件超过 8192 字节",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt},
      {"a non-streaming answer: tokens from its usage, its arrival as first token",
       {{50, "\n  {\"id\":\"x\",\"choices\":[{\"message\":{\"content\":\"hi\"}}],"},
        {90, "\"usage\":{\"completion_tokens\":128}}"}},
       true,
       "",
       FailureClass::kOk,
       90,
       128,
       false,
       false},
      {"a non-streaming answer without usage",
       {{50, R"({"choices":[{"message":{"content":"hi"}}]})"}},
       true,
       "",
       FailureClass::kOk,
       50,
       std::nullopt,
       false,
       false},
      {"a non-streaming error answer",
       {{50, R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})"}},
       false,
       "API 错误: map[code:invalid_api_key message:Incorrect API key]",
       FailureClass::kAuth,
       std::nullopt,
       std::nullopt,
       false,
       false},
      {"a non-streaming answer beyond its bound",
       {{1, "{\"choices\":[],\"x\":\"" + std::string(StreamReader::kAnswerLimit, 'y') + "\"}"}},
       false,
       "读取响应失败: 非流式回答超过 65536 字节",
       FailureClass::kBadAnswer,
       std::nullopt,
       std::nullopt,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReader::Verdict v = read(c.slices, 1000);
    EXPECT_EQ(v.success, c.success);
    // Only the start is compared, as some cases give just the opening of the message. Every text
    // starts with an empty one, so an expected empty message needs the check below as well.
    EXPECT_TRUE(v.message.starts_with(c.message)) << v.message;
    if (c.message.empty()) {
      EXPECT_EQ(v.message, "");
    }
    EXPECT_EQ(v.failureClass, c.failureClass) << probe::Name(v.failureClass);
    EXPECT_EQ(v.streamed, c.streamed);
    if (c.success) {
      EXPECT_EQ(ms(v.firstToken), c.firstTokenMs);
      EXPECT_EQ(v.tokens, c.tokens);
      EXPECT_EQ(v.tokensEstimated, c.estimated);
    } else if (c.firstTokenMs) {
      EXPECT_EQ(ms(v.firstToken), c.firstTokenMs);
    }
  }
}

// One stream, cut into two at every byte and into single bytes: the same verdict every time,
// the first token when the slice that completed its event came.
TEST(StreamReader, ReadsTheSameWhereverTheSlicesAreCut) {
  for (std::string end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end == "\n" ? "LF" : end == "\r\n" ? "CRLF" : "CR");
    const std::string first = ": ping" + end + end + event(chunk(R"({"role":"assistant"})"), end);
    // The é takes two bytes, so some cuts fall inside a character.
    const std::string rest = event(chunk(R"({"content":"héllo"})"), end) +
                             event(chunk(R"({"content":"x"})"), end) +
                             event(R"({"choices":[],"usage":{"completion_tokens":17}})", end) +
                             "data: [DONE]" + end + end;
    const std::string body = first + rest;
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      SCOPED_TRACE(cut);
      StreamReader::Verdict v = read({{10, body.substr(0, cut)}, {20, body.substr(cut)}}, 30);
      ASSERT_TRUE(v.success) << v.message;
      EXPECT_EQ(v.tokens, 17);
      // The first content event is complete only with the byte that ends its blank line.
      std::size_t firstEventEnd = first.size() + event(chunk(R"({"content":"héllo"})"), end).size();
      // (With CRLF the event is dispatched at the CR of its blank line.)
      std::size_t completing = firstEventEnd - (end == "\r\n" ? 2 : 1);
      // completing is the index of a byte, and a cut leaves the indexes below it in the first
      // slice. With LF and a firstEventEnd of 100 that index is 99: a cut at 100 gives 10 ms, a
      // cut at 99 gives 20.
      EXPECT_EQ(ms(v.firstToken), cut > completing ? 10 : 20);
    }
    StreamReader reader;
    int at = 0;
    for (char c : body) {
      // The view points at the loop's own c, gone after this pass, so the reader must copy the
      // bytes it keeps between calls.
      ASSERT_TRUE(reader.Feed(std::string_view(&c, 1), kStart + std::chrono::milliseconds(++at)));
    }
    reader.Finish(kStart + std::chrono::milliseconds(at + 1));
    StreamReader::Verdict v = reader.Judge();
    ASSERT_TRUE(v.success) << v.message;
    EXPECT_EQ(v.tokens, 17);
    // The end is when the last byte came, not the Finish a millisecond later. With CRLF that byte
    // is the LF that follows an already completed [DONE].
    EXPECT_EQ(v.end, kStart + std::chrono::milliseconds(at));
  }
}

TEST(StreamReader, StopsTakingSlicesOnceItFailed) {
  StreamReader reader;
  EXPECT_TRUE(reader.Feed(content(0), kStart));
  EXPECT_FALSE(reader.Feed(event(R"({"error":"boom"})"), kStart + 1ms));
  EXPECT_TRUE(reader.Failed());
  // Failure is final: a [DONE] that comes later is refused and cannot turn the verdict into
  // success.
  EXPECT_FALSE(reader.Feed(kDone, kStart + 2ms));
  reader.Finish(kStart + 3ms);
  StreamReader::Verdict v = reader.Judge();
  EXPECT_FALSE(v.success);
  EXPECT_EQ(v.message, "API 错误: boom");
}

// The first token is left out of the count, as it comes before the measured span: 128 tokens, 400
// ms and 2940 ms give 127 / 2.54 = 50 per second. 16 tokens is the least that gives a speed.
TEST(TokensPerSecond, CountsTheTokensAfterTheFirstOverTheTimeAfterIt) {
  struct Case {
    std::int64_t tokens;
    Clock::duration ttft, total;
    std::optional<double> speed;
  };
  const std::vector<Case> cases = {
      {128, 400ms, 2940ms, 127 / 2.54}, {16, 1s, 2s, 15.0},
      {15, 1s, 2s, std::nullopt},   // fewer than 16 tokens
      {100, 2s, 2s, std::nullopt},  // no time after the first token
      {100, 3s, 2s, std::nullopt},
  };
  for (const Case& c : cases) {
    auto speed = probe::TokensPerSecond(c.tokens, c.ttft, c.total);
    ASSERT_EQ(speed.has_value(), c.speed.has_value()) << c.tokens;
    if (speed) {
      EXPECT_DOUBLE_EQ(*speed, *c.speed);
    }
  }
}

}  // namespace
