#pragma once

#include <string>
#include <string_view>

namespace tessavi::json {

// The body of the probe's chat-completion request, members in ascending byte order:
// {"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":<model>,"stream":false}
// with the model name encoded as every JSON string is (writer.h).
std::string ProbeRequestBody(std::string_view model);

}  // namespace tessavi::json
