#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "web/context.h"

namespace tessavi::web {

// A duration in the request log's compact form: "0s", "850ns", "1.25µs", "3.5ms", "2.000001s",
// "1m30s", "1h0m5s" (up to nine decimals, trailing zeros dropped).
std::string FormatDuration(std::chrono::nanoseconds d);

// The client's address, for the request log and the sign-in throttle alike: the host part of the
// peer address ("" when that is not an address), unless the peer is one of `trustedProxies`; from
// such a proxy, the last entry of X-Forwarded-For (the one that proxy appended; the entries before
// it may be forged) when it is an IP address, else X-Real-IP when it is one, else the peer.
std::string ClientAddress(const Request& request, const std::vector<IpRange>& trustedProxies);

// The local time in the request log's form "YYYY/MM/DD - HH:MM:SS".
std::string LogTime(std::chrono::system_clock::time_point t);

struct RequestLogEntry {
  std::chrono::system_clock::time_point end;  // when handling ended
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client;
  std::string_view method;
  std::string_view path;      // decoded path
  std::string_view rawQuery;  // "" when there is none
  const std::vector<std::string>* errors = nullptr;
};

// One line of the request log with its "Error #NN: ..." lines, each ending in a line break.
// Colour escapes only when `colour` is set.
std::string FormatRequestLogLine(const RequestLogEntry& entry, bool colour);

// Whether the request log of standard output is coloured: it is a terminal and TERM is not
// "dumb". Decided once per logger.
bool StdoutWantsColour();

// The request logger: the first element of every chain. It notes the start, runs the chain and,
// once the answer is written, writes its line to `fd` in one write (standard output by default).
Handler RequestLogger(std::vector<IpRange> trustedProxies);
Handler RequestLogger(int fd, bool colour, std::vector<IpRange> trustedProxies = {});

}  // namespace tessavi::web
