#pragma once

#include <string>
#include <string_view>

namespace tessavi {

// Writes one line of the process log to standard error: "YYYY/MM/DD HH:MM:SS " (local time),
// the text and a line break, in a single write so that concurrent lines never interleave.
void ProcessLog(std::string_view text);

// The local time now as "YYYY/MM/DD HH:MM:SS".
std::string LocalDateTimeNow();

}  // namespace tessavi
