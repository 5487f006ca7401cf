#pragma once

#include <string_view>

namespace tessavi {

// Writes all of `data` to a file descriptor in as few write calls as it takes (one for the lines
// of the logs, so that concurrent lines never interleave), going on after an interrupted call.
// Gives up silently when the descriptor takes nothing more: a log has nowhere to report that.
void WriteAll(int fd, std::string_view data);

}  // namespace tessavi
