/*
 * Joins two constant JSON pieces around the encoded model name; the 2 reserved bytes are its
 * quotes, so a name without escapes causes no regrowth.
 */
#include "json/probe_body.h"

#include "json/writer.h"

namespace tessavi::json {

std::string ProbeRequestBody(std::string_view model) {
  constexpr std::string_view kHead =
      R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":)";
  constexpr std::string_view kTail = R"(,"stream":false})";
  std::string out;
  out.reserve(kHead.size() + model.size() + 2 + kTail.size());
  out += kHead;
  AppendString(out, model);
  out += kTail;
  return out;
}

}  // namespace tessavi::json
