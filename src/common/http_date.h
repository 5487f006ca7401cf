#pragma once

#include <cstdint>
#include <string>

namespace tessavi {

// The HTTP date (IMF-fixdate) of a moment in Unix seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
// Always GMT with English day and month names, whatever the locale; for the years 0 to 9999.
std::string HttpDate(std::int64_t unixSeconds);

}  // namespace tessavi
