#pragma once

#include <optional>
#include <string_view>

namespace tessavi::httpclient {
struct Failure;
}

namespace tessavi::probe {

// Why a probe (or a measurement) failed, as an operator acts on it: a revoked key is not a rate
// limit, an exhausted quota is not a timeout.
enum class FailureClass {
  kOk,           // a proper answer came back
  kAuth,         // 401, 403, invalid_api_key: the key is refused
  kQuota,        // 402, or a quota or balance said to be exhausted
  kRateLimited,  // any other 429
  kModel,        // 404, model_not_found, "does not exist": the model is not served
  kTimeout,      // the time limit ran out
  kNetwork,      // name lookup, connect, TLS, a connection reset or cut short
  kUpstream,     // 5xx
  kBadAnswer,    // a 2xx that is not a chat completion (or stream) as the probe judges it
  kConfig,       // the probe never left: no base URL or key, an address or key it cannot send
  kOther,        // none of these
};

inline constexpr int kFailureClassCount = 11;

// The class's name as the API, the history, the metrics and the settings spell it ("ok", "auth",
// "quota", "rate_limited", "model", "timeout", "network", "upstream", "bad_answer", "config",
// "other").
std::string_view Name(FailureClass c);
// The class of that name, if any.
std::optional<FailureClass> ParseFailureClass(std::string_view name);

// What a probe saw, for classifying it. Exactly one of three things happened: the probe's own
// checks stopped it before anything was sent (`neverLeft`), the request failed (`failure`), or
// an answer came (`status`, `body`, and for a 2xx whether the probe judged it a proper answer).
struct Observed {
  bool neverLeft = false;
  const httpclient::Failure* failure = nullptr;
  int status = 0;
  std::string_view body;  // the answer's body, or its start
  bool proper = false;    // a 2xx the probe's rules accept (a chat completion, a stream)
};

// The class of what the probe saw, decided from the transport error, the HTTP status and the
// OpenAI-style error object in the body (`error.code`, `error.type`, `error.message`).
FailureClass Classify(const Observed& seen);

}  // namespace tessavi::probe
