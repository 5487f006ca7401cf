#pragma once

#include <string>
#include <string_view>

// The probe's reading of an upstream's answer, apart from the request that fetched it.
namespace tessavi::controller {

struct ProbeOutcome {
  bool success = false;
  std::string message;  // empty on success
};

// Classifies a chat-completion answer that arrived whole: a status other than 200 quotes the
// body; a 200 body must be one JSON object (or null) holding `choices` to count as success, one
// holding `error` fails with that value printed, anything else fails with its reason.
ProbeOutcome ClassifyAnswer(int status, std::string_view body);

}  // namespace tessavi::controller
