#pragma once

#include <string>
#include <string_view>

// Small HTTP facts and helpers shared by the server, the router and the middleware.
namespace tessavi::web {

// The reason phrase of a status code ("Moved Permanently"); "" for codes without one.
std::string_view StatusText(int status);

// An error text as logs show it: "Address already in use" -> "address already in use".
std::string LowerFirst(std::string text);

// A path with "." and ".." elements resolved and runs of "/" made one, the way URL paths are
// cleaned ("" gives ".", a rooted path stays rooted, ".." never climbs above the root).
std::string CleanPath(std::string_view path);

// True for a textual IPv4 (dotted decimal, no leading zeros) or IPv6 address without zone.
bool IsIpAddress(std::string_view text);

// The web layer's verbose start-up and redirect lines: "[WEB-debug] " + text on standard output;
// DebugError writes "[WEB-debug] [ERROR] " + text on standard error.
void DebugLine(std::string_view text);
void DebugError(std::string_view text);

}  // namespace tessavi::web
