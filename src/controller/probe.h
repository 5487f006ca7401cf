#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The probe's reading of an upstream's answer, apart from the request that fetched it.
namespace tessavi::controller {

struct ProbeOutcome {
  bool success = false;
  std::string message;  // empty on success
};

// The most of an upstream's body that a failure message quotes.
inline constexpr std::size_t kQuotedBodyLimit = 4 * 1024;

// Classifies a chat-completion answer: a status other than 200 quotes the body, whole up to
// kQuotedBodyLimit bytes, a longer one cut at a character boundary within them and followed by
// "…(共 N 字节)" with its whole size `bodySize` (`body` may hold only its start); a 200 body,
// whole, must be one JSON object (or null) holding `choices` to count as success, one holding
// `error` fails with that value printed, anything else fails with its reason.
ProbeOutcome ClassifyAnswer(int status, std::string_view body, std::size_t bodySize);

}  // namespace tessavi::controller
