#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessavi {

// Writes one line of the process log to standard error: "YYYY/MM/DD HH:MM:SS " (local time),
// the text and a line break, in a single write so that concurrent lines never interleave.
void ProcessLog(std::string_view text);

// The local time now as "YYYY/MM/DD HH:MM:SS".
std::string LocalDateTimeNow();

// A moment in Unix seconds as the process log writes its own: local "YYYY/MM/DD HH:MM:SS".
std::string LocalDateTime(std::int64_t unixSeconds);

}  // namespace tessavi
