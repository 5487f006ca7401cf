#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessavi {

// A value from outside (a user name, a cookie, a header) as log lines show it, so that it cannot
// forge or repaint a line: every byte below 0x20 and 0x7F as \xHH, every code point U+0080 to
// U+009F as \u0080 ... \u009F, and a value longer than `limit` bytes cut at a UTF-8 boundary and
// followed by "…(N bytes)" with its whole length.
std::string LogSafe(std::string_view value, std::size_t limit = 256);

}  // namespace tessavi
