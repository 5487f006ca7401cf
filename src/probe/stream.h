#pragma once

// Reading the answer to a streaming chat-completion request as it arrives: the server-sent
// events of an OpenAI-style stream, slice by slice, with when each slice came. Pure: no socket,
// no clock of its own; the streaming measurement (speed.h) feeds it from the client's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe/failure_class.h"

namespace tessavi::probe {

class StreamReader {
 public:
  using Clock = std::chrono::steady_clock;

  // The most of one event (its lines together) held; a longer one fails the stream.
  static constexpr std::size_t kEventLimit = 8 * 1024;
  // The most of a whole answer held when the upstream answered with one JSON object instead of
  // a stream.
  static constexpr std::size_t kAnswerLimit = 64 * 1024;

  // What the answer came to.
  struct Verdict {
    bool success = false;
    std::string message;  // empty on success
    FailureClass failureClass = FailureClass::kOk;
    // The answer was a stream of events; false for one JSON object (then the first token is the
    // moment it arrived whole, and there is no speed to give).
    bool streamed = true;
    std::optional<Clock::time_point> firstToken;
    Clock::time_point end;  // when the last slice arrived (or the body ended, if none came)
    std::optional<std::int64_t> tokens;  // output tokens: the final usage, else counted chunks
    bool tokensEstimated = false;        // counted, not from the usage
  };

  // The next slice of the body, arrived at `at`. False once the stream has failed: nothing more
  // needs to be read.
  bool Feed(std::string_view slice, Clock::time_point at);

  // The body ended (the transfer completed) at `at`; an event without its closing blank line is
  // still read. Then Judge() tells the outcome.
  void Finish(Clock::time_point at);

  // Whether the stream has already failed (before its end).
  bool Failed() const { return failure_.has_value(); }
  // Whether the stream's [DONE] has come.
  bool Done() const { return done_; }

  // The outcome, once the body ended or the stream failed.
  Verdict Judge() const;

 private:
  enum class Mode : std::uint8_t { kUnknown, kEvents, kObject };

  void fail(std::string message, FailureClass failureClass);
  void feedEvents(std::string_view slice, Clock::time_point at);
  void endLine(Clock::time_point at);
  void dispatch(Clock::time_point at);
  void readEvent(std::string_view data, Clock::time_point at);

  struct Failure {
    std::string message;
    FailureClass failureClass = FailureClass::kBadAnswer;
  };

  Mode mode_ = Mode::kUnknown;
  std::string line_;      // the line being received
  bool afterCr_ = false;  // the last line ended in CR: a LF right after it belongs to it
  std::string data_;      // the event's data lines so far, joined with "\n"
  bool hasData_ = false;
  bool errorEvent_ = false;  // the event is named "error"
  std::string answer_;       // the JSON answer, in object mode
  std::size_t answerSize_ = 0;
  bool done_ = false;
  bool finished_ = false;
  std::optional<Failure> failure_;
  std::optional<Clock::time_point> firstToken_;
  std::optional<Clock::time_point> lastArrival_;
  Clock::time_point end_;
  std::int64_t contentChunks_ = 0;
  std::optional<std::int64_t> usageTokens_;
};

// Output tokens per second after the first: (tokens - 1) over the time from the first token to
// the end; given only from 16 tokens on and when that time is not zero.
std::optional<double> TokensPerSecond(std::int64_t tokens, StreamReader::Clock::duration ttft,
                                      StreamReader::Clock::duration total);

}  // namespace tessavi::probe
