#include "probe/stream.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "json/parse.h"
#include "json/print.h"
#include "json/value.h"
#include "probe/probe.h"

namespace tessavi::probe {

namespace {

constexpr std::int64_t kMinTokensForSpeed = 16;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const json::Value* member(const json::Object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

bool nonEmptyText(const json::Object& object, std::string_view name) {
  const json::Value* value = member(object, name);
  const auto* text = value != nullptr ? value->As<std::string>() : nullptr;
  return text != nullptr && !text->empty();
}

// Whether a chunk carries output text: a choice whose delta holds content or reasoning text.
bool carriesText(const json::Object& chunk) {
  const json::Value* choices = member(chunk, "choices");
  const auto* list = choices != nullptr ? choices->As<json::Array>() : nullptr;
  if (list == nullptr) {
    return false;
  }
  for (const json::Value& choice : *list) {
    const auto* object = choice.As<json::Object>();
    const json::Value* delta = object != nullptr ? member(*object, "delta") : nullptr;
    const auto* fields = delta != nullptr ? delta->As<json::Object>() : nullptr;
    if (fields != nullptr &&
        (nonEmptyText(*fields, "content") || nonEmptyText(*fields, "reasoning_content") ||
         nonEmptyText(*fields, "reasoning"))) {
      return true;
    }
  }
  return false;
}

// `usage.completion_tokens`, when the object has it as a whole number.
std::optional<std::int64_t> completionTokens(const json::Object& object) {
  const json::Value* usage = member(object, "usage");
  const auto* fields = usage != nullptr ? usage->As<json::Object>() : nullptr;
  const json::Value* tokens = fields != nullptr ? member(*fields, "completion_tokens") : nullptr;
  const auto* number = tokens != nullptr ? tokens->As<double>() : nullptr;
  if (number == nullptr || !(*number >= 0) || *number > 1e15 || std::floor(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

FailureClass classOfErrorEvent(std::string_view data) {
  Observed seen;
  seen.status = 200;
  seen.body = data;
  seen.proper = false;
  return Classify(seen);
}

}  // namespace

void StreamReader::fail(std::string message, FailureClass failureClass) {
  if (!failure_) {
    failure_ = Failure{std::move(message), failureClass};
  }
}

bool StreamReader::Feed(std::string_view slice, Clock::time_point at) {
  if (failure_ || finished_) {
    return !failure_;
  }
  lastArrival_ = at;
  if (mode_ == Mode::kUnknown) {
    // White space before the first byte decides nothing; a stream's blank lines dispatch nothing.
    std::size_t first = 0;
    while (first < slice.size() && isBlank(slice[first])) {
      ++first;
    }
    if (first == slice.size()) {
      return true;
    }
    mode_ = slice[first] == '{' ? Mode::kObject : Mode::kEvents;
    slice.remove_prefix(first);
  }
  if (mode_ == Mode::kObject) {
    answerSize_ += slice.size();
    if (answerSize_ > kAnswerLimit) {
      fail(fmt::format("读取响应失败: 非流式回答超过 {} 字节", kAnswerLimit),
           FailureClass::kBadAnswer);
      return false;
    }
    answer_.append(slice);
    return true;
  }
  feedEvents(slice, at);
  return !failure_;
}

void StreamReader::feedEvents(std::string_view slice, Clock::time_point at) {
  while (!slice.empty() && !failure_) {
    if (afterCr_ && slice.front() == '\n') {
      slice.remove_prefix(1);
    }
    afterCr_ = false;
    std::size_t end = slice.find_first_of("\r\n");
    std::string_view part = slice.substr(0, end);
    if (line_.size() + data_.size() + part.size() > kEventLimit) {
      fail(fmt::format("读取响应失败: 流中的事件超过 {} 字节", kEventLimit),
           FailureClass::kBadAnswer);
      return;
    }
    line_.append(part);
    if (end == std::string_view::npos) {
      return;
    }
    afterCr_ = slice[end] == '\r';
    slice.remove_prefix(end + 1);
    endLine(at);
  }
}

// One whole line of the stream: a field of the event being received, a comment, or the blank
// line that ends the event.
void StreamReader::endLine(Clock::time_point at) {
  std::string_view line = line_;
  if (line.empty()) {
    dispatch(at);
  } else if (line.front() != ':') {
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
    if (field == "data") {
      if (hasData_) {
        data_ += '\n';
      }
      data_.append(value);
      hasData_ = true;
    } else if (field == "event") {
      errorEvent_ = value == "error";
    }
  }
  line_.clear();
}

void StreamReader::dispatch(Clock::time_point at) {
  if (hasData_) {
    readEvent(data_, at);
  }
  data_.clear();
  hasData_ = false;
  errorEvent_ = false;
}

void StreamReader::readEvent(std::string_view data, Clock::time_point at) {
  if (done_) {
    return;  // nothing after [DONE] counts
  }
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  auto chunk = json::DecodeObject(data);
  if (!chunk) {
    if (errorEvent_) {
      fail("API 错误: " + std::string(data), classOfErrorEvent(data));
    } else {
      fail("解析响应失败: " + chunk.error().text, FailureClass::kBadAnswer);
    }
    return;
  }
  const json::Value* error = member(*chunk, "error");
  if ((error != nullptr && member(*chunk, "choices") == nullptr) || errorEvent_) {
    fail("API 错误: " + (error != nullptr ? json::Print(*error) : std::string(data)),
         classOfErrorEvent(data));
    return;
  }
  if (carriesText(*chunk)) {
    ++contentChunks_;
    if (!firstToken_) {
      firstToken_ = at;
    }
  }
  if (auto tokens = completionTokens(*chunk)) {
    usageTokens_ = tokens;
  }
}

void StreamReader::Finish(Clock::time_point at) {
  if (finished_) {
    return;
  }
  finished_ = true;
  end_ = lastArrival_.value_or(at);
  if (failure_ || mode_ != Mode::kEvents) {
    return;
  }
  // The last event without its closing blank line (or its last line without a line break).
  if (!line_.empty()) {
    endLine(end_);
  }
  dispatch(end_);
}

StreamReader::Verdict StreamReader::Judge() const {
  Verdict v;
  v.end = end_;
  v.streamed = mode_ != Mode::kObject;
  v.firstToken = firstToken_;
  auto failed = [&](std::string message, FailureClass failureClass) {
    v.success = false;
    v.message = std::move(message);
    v.failureClass = failureClass;
    return v;
  };
  if (failure_) {
    return failed(failure_->message, failure_->failureClass);
  }
  if (mode_ == Mode::kObject) {
    // One JSON answer to a streaming request: judged by the probe's own rules; the first token
    // is the moment it arrived whole.
    ProbeOutcome outcome = ClassifyAnswer(200, answer_, answer_.size());
    if (!outcome.success) {
      return failed(std::move(outcome.message), outcome.failureClass);
    }
    v.success = true;
    v.firstToken = end_;
    if (auto decoded = json::DecodeObject(answer_)) {
      v.tokens = completionTokens(*decoded);
    }
    return v;
  }
  if (mode_ == Mode::kUnknown) {
    return failed("解析响应失败: 回答为空", FailureClass::kBadAnswer);
  }
  if (!done_) {
    return failed("读取响应失败: 响应流在 [DONE] 之前结束", FailureClass::kBadAnswer);
  }
  if (contentChunks_ == 0) {
    return failed("响应格式异常: 响应流中没有输出内容", FailureClass::kBadAnswer);
  }
  v.success = true;
  if (usageTokens_) {
    v.tokens = usageTokens_;
  } else {
    v.tokens = contentChunks_;
    v.tokensEstimated = true;
  }
  return v;
}

std::optional<double> TokensPerSecond(std::int64_t tokens, StreamReader::Clock::duration ttft,
                                      StreamReader::Clock::duration total) {
  if (tokens < kMinTokensForSpeed || total <= ttft) {
    return std::nullopt;
  }
  double seconds = std::chrono::duration<double>(total - ttft).count();
  return static_cast<double>(tokens - 1) / seconds;
}

}  // namespace tessavi::probe
