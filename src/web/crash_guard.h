#pragma once

#include <string>

#include "web/context.h"

namespace tessavi::web {

// The request's head for a crash report: the request line and the header lines joined by CR LF
// (ending in an empty line), each part as LogSafe shows it, with the values of Authorization,
// Proxy-Authorization and Cookie headers replaced by "*".
std::string MaskedRequestHead(const Request& request);

// The crash guard: the second element of every chain. A failure (exception) escaping the rest
// of the chain is reported on `fd` in one red write (heading, time, masked request head, the
// failure's text, a stack trace); the answer becomes 500 with an empty body unless one was
// already set, and the chain stops. A failure whose text says "broken pipe" or "connection
// reset by peer" is reported briefly and recorded for the request log instead; no status is set.
Handler CrashGuard();
Handler CrashGuard(int fd);

}  // namespace tessavi::web
