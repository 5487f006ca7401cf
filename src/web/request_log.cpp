/*
 * Measures each request and writes it as one aligned log line, followed by its errors. The handler
 * made by RequestLogger notes the start, registers a callback through AfterWrite and then runs the
 * rest of the chain. That callback fills a RequestLogEntry from the context, gets the client from
 * ClientAddress and hands the text of FormatRequestLogLine to WriteAll. The entry holds views and
 * a pointer, so what it refers to must live until the line is formatted.
 */
#include "web/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "common/text.h"
#include "common/write_all.h"
#include "web/http_util.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

// The fraction v / 10^prec written into the tail of buf (before `w`), trailing zeros and the
// point dropped when nothing remains; returns the new start and v / 10^prec.
std::size_t formatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come lowest first, and `print` turns on at the first one that is not zero. With v =
  // 1250 and prec = 3 the 0 is skipped, "25" and the point are written, and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

std::size_t formatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, which "0.5s" and "1h0m5s" need as a digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "1.25µs" has
    // six characters in seven bytes and still lines up.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

void padLeft(std::string& out, std::string_view s, std::size_t width) {
  for (std::size_t n = runeCount(s); n < width; ++n) {
    out += ' ';
  }
  out += s;
}

void padRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  for (std::size_t n = runeCount(s); n < width; ++n) {
    out += ' ';
  }
}

// A forwarding header's value when it is one IP address (blanks around it trimmed).
std::optional<std::string_view> singleAddress(std::optional<std::string_view> value) {
  if (!value) {
    return std::nullopt;
  }
  std::string_view item = TrimBlanks(*value);
  // A list, a host name or an address with a port fails here and is treated like a missing header.
  if (!IsIpAddress(item)) {
    return std::nullopt;
  }
  return item;
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) {
    return "\x1b[97;42m";
  }
  if (status >= 300 && status < 400) {
    return "\x1b[90;47m";
  }
  if (status >= 400 && status < 500) {
    return "\x1b[90;43m";
  }
  // Everything outside 200 to 499 is shown in red, 1xx as well as 5xx.
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") {
    return "\x1b[97;44m";
  }
  if (method == "POST") {
    return "\x1b[97;46m";
  }
  if (method == "PUT") {
    return "\x1b[90;43m";
  }
  if (method == "DELETE") {
    return "\x1b[97;41m";
  }
  if (method == "PATCH") {
    return "\x1b[97;42m";
  }
  if (method == "HEAD") {
    return "\x1b[97;45m";
  }
  if (method == "OPTIONS") {
    return "\x1b[90;47m";
  }
  // Other methods get the reset sequence, so they appear in the terminal's default colours.
  return "\x1b[0m";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  // The text is built from the end of the buffer towards its front, so units are written before
  // their numbers and `w` marks the first character used.
  std::size_t w = sizeof buf;
  const bool negative = d.count() < 0;
  // Negating after the cast to unsigned is defined even for the smallest 64-bit value, whose
  // positive counterpart does not fit the signed type.
  std::uint64_t u =
      negative ? -static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The second byte of the character goes in first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in `u`. For 90 s that is 90: "30s" is written, then `u` becomes 1 and
    // "1m" goes in front, with no hours.
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      // Minutes are written whenever a full minute has passed, even as 0: 3605 s gives "1h0m5s".
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

std::string ClientAddress(const Request& request, const std::vector<IpRange>& trustedProxies) {
  std::string_view peer = request.peer;
  std::string_view host;
  if (!peer.empty() && peer[0] == '[') {
    // An IPv6 peer is bracketed: in "[::1]:5000" the "]" is at index 4, and the three characters
    // after "[" are "::1".
    std::size_t close = peer.find(']');
    if (close == std::string_view::npos) {
      return {};
    }
    host = peer.substr(1, close - 1);
  } else {
    std::size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) {
      return {};
    }
    host = peer.substr(0, colon);
  }
  auto address = IpAddress::Parse(host);
  if (!address) {
    return {};
  }
  // A client can send these headers itself, so they count only when the peer is a listed proxy.
  if (AnyContains(trustedProxies, *address)) {
    if (auto forwarded = request.Header("X-Forwarded-For")) {
      // Without a comma rfind gives npos, and npos + 1 wraps to 0, so a single entry is taken
      // whole.
      if (auto last = singleAddress(forwarded->substr(forwarded->rfind(',') + 1))) {
        return std::string(*last);
      }
    }
    if (auto real = singleAddress(request.Header("X-Real-IP"))) {
      return std::string(*real);
    }
  }
  return std::string(host);
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills our own tm; the shared one behind localtime could be overwritten by another I/O thread
  // logging at the same time.
  localtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string FormatRequestLogLine(const RequestLogEntry& e, bool colour) {
  std::chrono::nanoseconds latency = e.latency;
  // Beyond a minute, fractions are cut to keep the column narrow: 61.5 s reads "1m1s". Exactly one
  // minute is left as it is.
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  std::string line;
  line.reserve(128 + e.path.size() + e.rawQuery.size());
  line += "[WEB] ";
  line += LogTime(e.end);
  line += " |";
  if (colour) {
    line += statusColour(e.status);
  }
  line += fmt::format(" {:3d} ", e.status);
  if (colour) {
    line += "\x1b[0m";
  }
  line += "| ";
  // The widths are minimums: a longer duration, address or method is written in full and moves the
  // rest of its line to the right.
  padLeft(line, FormatDuration(latency), 13);
  line += " | ";
  padLeft(line, e.client, 15);
  line += " |";
  if (colour) {
    line += methodColour(e.method);
  }
  line += ' ';
  padRight(line, e.method, 7);
  line += ' ';
  if (colour) {
    line += "\x1b[0m";
  }
  line += ' ';
  if (e.rawQuery.empty()) {
    AppendQuoted(line, e.path);
  } else {
    std::string full(e.path);
    full += '?';
    full += e.rawQuery;
    AppendQuoted(line, full);
  }
  line += '\n';
  if (e.errors) {
    for (std::size_t i = 0; i < e.errors->size(); ++i) {
      line += fmt::format("Error #{:02d}: {}\n", i + 1, (*e.errors)[i]);
    }
  }
  return line;
}

bool StdoutWantsColour() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not rule colour out; the terminal check then decides.
  if (term && std::string_view(term) == "dumb") {
    return false;
  }
  return isatty(STDOUT_FILENO) == 1;
}

Handler RequestLogger(std::vector<IpRange> trustedProxies) {
  return RequestLogger(STDOUT_FILENO, StdoutWantsColour(), std::move(trustedProxies));
}

Handler RequestLogger(int fd, bool colour, std::vector<IpRange> trustedProxies) {
  // Copies of the handler share this one list instead of each holding their own.
  auto proxies = std::make_shared<const std::vector<IpRange>>(std::move(trustedProxies));
  return [fd, colour, proxies](Context& c) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<IpRange>* trusted = proxies.get();  // kept by the handler, which outlives c
    // Registered before the chain runs, so the line does not depend on how Next() ends.
    c.AfterWrite([&c, start, fd, colour, trusted] {
      RequestLogEntry e;
      e.end = std::chrono::system_clock::now();
      // The steady clock measures the latency, so a change of the system time cannot distort it;
      // the system clock only supplies the time shown.
      e.latency = std::chrono::steady_clock::now() - start;
      // Kept in a local string because the entry only views it until the line is written.
      std::string client = ClientAddress(c.request, *trusted);
      e.status = c.response.status;
      e.client = client;
      e.method = c.request.method;
      e.path = c.request.path;
      e.rawQuery = c.request.rawQuery;
      e.errors = &c.Errors();
      WriteAll(fd, FormatRequestLogLine(e, colour));
    });
    co_await c.Next();
  };
}

}  // namespace tessavi::web
