/*
 * Sorts the outcome of a probe into one FailureClass and converts classes to and from their names.
 * Classify weighs the evidence in a fixed order: a probe that never left, then a transport
 * failure, then the HTTP status, and the body only where the status leaves the cause open. For the
 * body, hintsOf gathers lower-cased text into Hints and byHints tests it for known words, the
 * first match winning. Nothing here keeps state between calls.
 */
#include "probe/failure_class.h"

#include <array>
#include <string>

#include "common/text.h"
#include "httpclient/client.h"
#include "json/parse.h"

namespace tessavi::probe {

namespace {

// Indexed by the enumerator's value, so the order must follow FailureClass exactly: kQuota is 2
// and kNames[2] is "quota". Name and ParseFailureClass both rest on this.
constexpr std::array<std::string_view, kFailureClassCount> kNames{
    "ok",      "auth",     "quota",      "rate_limited", "model", "timeout",
    "network", "upstream", "bad_answer", "config",       "other"};

// An error body larger than this is not parsed for its error object: only its start is searched.
constexpr std::size_t kParsedBodyLimit = 64 * 1024;
constexpr std::size_t kSearchedBodyLimit = 4 * 1024;

// What an OpenAI-style error body says of itself, in lower case: `error.code` and `error.type`
// (or the top level's `code` and `type`, as some relays write them), and the message.
struct Hints {
  // Code and type share one string, each followed by a blank, so that no searched word can match
  // across the two.
  std::string codeAndType;
  std::string message;
};

// Appends a string or a number and ignores any other kind of value; a numeric code 429 becomes
// "429 ". Lower case matters because the searched words are written so.
void addText(std::string& to, const json::Value* value) {
  if (value == nullptr) {
    return;
  }
  if (const auto* text = value->As<std::string>()) {
    to += AsciiLower(*text);
    to += ' ';
  } else if (const auto* number = value->As<double>()) {
    to += std::to_string(static_cast<long long>(*number));
    to += ' ';
  }
}

const json::Value* member(const json::Object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

Hints hintsOf(std::string_view body) {
  Hints hints;
  if (body.size() <= kParsedBodyLimit) {
    if (auto decoded = json::DecodeObject(body)) {
      const json::Object* where = &*decoded;
      if (const json::Value* error = member(*decoded, "error")) {
        if (const auto* object = error->As<json::Object>()) {
          where = object;
        } else {
          // A plain string as the error, as in {"error":"Model x does not exist"}, counts as the
          // message; code and type then come from the top level.
          addText(hints.message, error);
        }
      }
      addText(hints.codeAndType, member(*where, "code"));
      addText(hints.codeAndType, member(*where, "type"));
      addText(hints.message, member(*where, "message"));
      return hints;
    }
  }
  // Not JSON, or only its start: the raw text is searched for the same words.
  std::string start = AsciiLower(body.substr(0, kSearchedBodyLimit));
  // Without fields to tell apart, both hints get the same text, so a code word counts wherever it
  // stands in the searched start.
  hints.codeAndType = start;
  hints.message = std::move(start);
  return hints;
}

bool hasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool saysKeyRefused(const Hints& h) {
  return hasAny(h.codeAndType, {"invalid_api_key", "invalid_key", "authentication_error",
                                "unauthorized", "account_deactivated"});
}
bool saysQuotaExhausted(const Hints& h) {
  return hasAny(h.codeAndType, {"insufficient_quota", "insufficient_user_quota", "billing",
                                "balance", "credit", "payment_required"});
}
bool saysNoSuchModel(const Hints& h) {
  return hasAny(h.codeAndType, {"model_not_found"}) || hasAny(h.message, {"does not exist"});
}
bool saysRateLimited(const Hints& h) {
  return hasAny(h.codeAndType, {"rate_limit"});
}

// An answer whose status alone does not decide: what its error object says.
std::optional<FailureClass> byHints(const Hints& h) {
  // The order decides when several match: a code "insufficient_quota" with a type containing
  // "rate_limit" is kQuota, since the quota is asked first.
  if (saysKeyRefused(h)) {
    return FailureClass::kAuth;
  }
  if (saysQuotaExhausted(h)) {
    return FailureClass::kQuota;
  }
  if (saysNoSuchModel(h)) {
    return FailureClass::kModel;
  }
  if (saysRateLimited(h)) {
    return FailureClass::kRateLimited;
  }
  return std::nullopt;
}

FailureClass byTransport(const httpclient::Failure& f) {
  switch (httpclient::CauseOf(f)) {
    case httpclient::Cause::kNotSent:
      return FailureClass::kConfig;
    case httpclient::Cause::kTimeout:
      return FailureClass::kTimeout;
    case httpclient::Cause::kNetwork:
      return FailureClass::kNetwork;
    case httpclient::Cause::kBadBody:
      return FailureClass::kBadAnswer;
    case httpclient::Cause::kOther:
      break;
  }
  return FailureClass::kOther;
}

}  // namespace

std::string_view Name(FailureClass c) {
  // A value outside the enumeration makes at() throw std::out_of_range.
  return kNames.at(static_cast<std::size_t>(c));
}

std::optional<FailureClass> ParseFailureClass(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      return static_cast<FailureClass>(i);
    }
  }
  return std::nullopt;
}

FailureClass Classify(const Observed& seen) {
  if (seen.neverLeft) {
    return FailureClass::kConfig;
  }
  // With a transport failure set, status and body are not looked at.
  if (seen.failure != nullptr) {
    return byTransport(*seen.failure);
  }
  const int status = seen.status;
  if (status >= 200 && status < 300) {
    if (seen.proper) {
      return FailureClass::kOk;
    }
    // Some errors arrive under a 2xx: a 200 whose error code is "invalid_api_key" becomes kAuth,
    // and one without a known word kBadAnswer.
    return byHints(hintsOf(seen.body)).value_or(FailureClass::kBadAnswer);
  }
  switch (status) {
    case 401:
    case 403:
      return FailureClass::kAuth;
    case 402:
      return FailureClass::kQuota;
    case 404:
      return FailureClass::kModel;
    case 408:
      return FailureClass::kTimeout;
    case 429:
      // Only the quota words can change a 429; other hints in its body are not asked.
      return saysQuotaExhausted(hintsOf(seen.body)) ? FailureClass::kQuota
                                                    : FailureClass::kRateLimited;
    default:
      break;
  }
  if (status >= 500 && status < 600) {
    return FailureClass::kUpstream;
  }
  if (status >= 400 && status < 500) {
    // A 400 with code "model_not_found" gives kModel, one without known words kOther.
    return byHints(hintsOf(seen.body)).value_or(FailureClass::kOther);
  }
  return FailureClass::kOther;
}

}  // namespace tessavi::probe
