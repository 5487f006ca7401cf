#pragma once

#include <boost/beast/http/message.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

// HTTP/1 framing rules the server applies around Beast's parser, without a socket.
namespace tessavi::web {

// The Date header of a connection's answers, made again only when the second has changed.
class DateCache {
 public:
  const std::string& Now();

 private:
  std::time_t last_ = 0;
  std::string text_;
};

// Whether an answer with this status carries a body (and so a Content-Length).
bool BodyAllowed(int status);

// The head of an answer: status line, the handler's headers in their order (line breaks in
// them made spaces), then Content-Length (for a body in pieces Transfer-Encoding: chunked), Date
// and X-Content-Type-Options: nosniff unless the handler set them, and Connection: close (`close`)
// or keep-alive (`keepAlive10`). Ours rather than Beast's serializer: it keeps the handler's order
// and case and never rejects a header.
std::string SerializeHead(const Response& resp, bool http10, bool close, bool keepAlive10,
                          DateCache& date);

// The line that starts a chunk of `size` bytes of a chunked body, e.g. "1f4\r\n"; the chunk's
// bytes and "\r\n" follow.
std::string ChunkLine(std::size_t size);
// The end of a chunked body: the last chunk, without trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A complete plain-text answer that closes the connection (refusals: 400, 413, 431, 503).
std::string SimpleAnswer(int status, std::string_view text);

// The request target split into the percent-decoded path and the raw query.
struct Target {
  std::string path;
  std::string rawQuery;
};
// A path ("/a?b") or an absolute URL ("http://host/a?b", of which the authority is dropped);
// nothing for another form or a path with a broken escape. Ours rather than Boost.URL's: it
// takes every byte Beast's parser lets through a target, where the URL grammar refuses some
// ('"', '<', '{', '|', non-ASCII).
std::optional<Target> SplitTarget(std::string_view target);

// RFC 9112's framing rules that the parser leaves to us: an HTTP/1.1 request names exactly one
// Host (an HTTP/1.0 one at most one); a Transfer-Encoding, when there is one, is exactly
// "chunked" and comes without a Content-Length.
bool WellFramed(const boost::beast::http::request_header<>& head);

}  // namespace tessavi::web
