/*
 * Holds stateless helpers for status phrases, error texts, path cleaning, address checks and debug
 * output. They share no data and need no order of calls; the text helpers return new strings,
 * while StatusText returns a view. The two debug writers assemble a whole line first and pass it
 * to WriteAll in one piece.
 */
#include "web/http_util.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <iterator>
#include <ostream>  // status.hpp prints reasons to a stream but includes only <iosfwd>
#include <string>

#include "common/write_all.h"

namespace tessavi::web {

namespace http = boost::beast::http;

namespace {

// The codes whose status line carries a reason phrase; the others go out without one.
constexpr int kNamedStatuses[] = {100, 101, 200, 201, 202, 204, 206, 300, 301, 302, 303, 304,
                                  307, 308, 400, 401, 403, 404, 405, 408, 411, 412, 413, 414,
                                  415, 416, 417, 429, 431, 500, 501, 502, 503, 504, 505};

}  // namespace

std::string_view StatusText(int status) {
  // Beast's phrases, but three in their older wording, as our status lines have always read.
  switch (status) {
    // These three are answered before the table is consulted, though it lists them too.
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    default:
      break;
  }
  // A code outside the table, such as 299, stops here with an empty phrase instead of reaching
  // Beast's text for unknown codes.
  if (std::find(std::begin(kNamedStatuses), std::end(kNamedStatuses), status) ==
      std::end(kNamedStatuses)) {
    return "";
  }
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return {reason.data(), reason.size()};
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `r` is the next byte to read; `dotdot` is the length of the part of `out` that a ".." may not
  // remove: the root "/" or the leading ".." elements of a relative path.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The "." test above has failed, so a byte after this one exists and reading it was in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its slash: for "/a/b/../c", `out` is "/a/b", `w` walks back
        // to 2, "/a" remains and "c" makes it "/a/c".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out += '/';
        }
        // Nothing is left to remove in a relative path, so the ".." is kept and protected:
        // "../../x" comes out unchanged. A rooted path drops it.
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) {
        out += path[r];
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

bool IsIpAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) {
    return false;
  }
  // inet_pton needs a terminated string, which a view does not promise; 45 characters and the
  // terminator just fill the buffer.
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  if (text.find(':') != std::string_view::npos) {
    return inet_pton(AF_INET6, buf, addr) == 1;
  }
  return inet_pton(AF_INET, buf, addr) == 1;
}

void DebugLine(std::string_view text) {
  std::string line = "[WEB-debug] ";
  line += text;
  // The prefix keeps `line` from being empty, so back() is valid even for an empty text.
  if (line.back() != '\n') {
    line += '\n';
  }
  WriteAll(STDOUT_FILENO, line);
}

void DebugError(std::string_view text) {
  std::string line = "[WEB-debug] [ERROR] ";
  line += text;
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace tessavi::web
