/*
 * Holds the text side of HTTP/1: it builds response heads and chunk size lines, splits request
 * targets, and checks that a request's headers leave no doubt about its host or where its body
 * ends. Nothing here reads or writes a connection; callers pass in parsed values and get strings
 * or verdicts back. The one piece of lasting state is the date text that SerializeHead() takes
 * from a DateCache.
 */
#include "web/http1.h"

#include <fmt/format.h>

#include "common/http_date.h"
#include "common/text.h"
#include "web/http_util.h"
#include "web/text.h"

namespace tessavi::web {

namespace http = boost::beast::http;

namespace {

// Header names and values go out without line breaks whatever a handler put in them.
void appendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) {
    // Each break becomes one space, so "a\r\nb" goes out as "a", two spaces and "b", and cannot
    // start another header line.
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
}

std::string_view trimSpaceAndTab(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

}  // namespace

const std::string& DateCache::Now() {
  std::time_t now = std::time(nullptr);
  // The text is rebuilt only when the second changes. Nothing locks the cache, and the returned
  // reference shows the new text after a later call.
  if (now != last_) {
    text_ = HttpDate(now);
    last_ = now;
  }
  return text_;
}

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string SerializeHead(const Response& resp, bool http10, bool close, bool keepAlive10,
                          DateCache& date) {
  std::string head;
  head.reserve(256);
  head += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += fmt::format("{:03d} ", resp.status);
  head += StatusText(resp.status);
  head += "\r\n";
  // A header the handler set itself is noted here, so that its default is not added a second time
  // below.
  bool hasLength = false, hasDate = false, hasNoSniff = false;
  for (auto& [name, value] : resp.headers) {
    hasLength = hasLength || EqualsIgnoreAsciiCase(name, "Content-Length");
    hasDate = hasDate || EqualsIgnoreAsciiCase(name, "Date");
    hasNoSniff = hasNoSniff || EqualsIgnoreAsciiCase(name, "X-Content-Type-Options");
    appendHeaderText(head, name);
    head += ": ";
    appendHeaderText(head, value);
    head += "\r\n";
  }
  // The size of a body made in pieces is not known yet, hence chunks. The HTTP version is not
  // looked at, so for an HTTP/1.0 client the pieces must be gathered into the body beforehand.
  if (resp.pieces && BodyAllowed(resp.status)) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!hasLength && BodyAllowed(resp.status)) {
    head += "Content-Length: ";
    head += std::to_string(resp.Body().size());
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += date.Now();
    head += "\r\n";
  }
  if (!hasNoSniff) {
    head += "X-Content-Type-Options: nosniff\r\n";  // a body is only ever its declared type
  }
  if (close) {
    head += "Connection: close\r\n";
  } else if (keepAlive10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

std::string ChunkLine(std::size_t size) {
  // The size is in hexadecimal: 255 gives "ff" and 4096 gives "1000". The chunk's data and the
  // line break after it are left to the caller.
  return fmt::format("{:x}\r\n", size);
}

std::string SimpleAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

std::optional<Target> SplitTarget(std::string_view target) {
  Target out;
  if (target.size() > 7 &&
      (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t start = target.find_first_of("/?", authority);
    if (start == std::string_view::npos) {
      target = "/";
    } else if (target[start] == '?') {
      out.rawQuery = std::string(target.substr(start + 1));
      target = "/";
    } else {
      target = target.substr(start);
    }
  }
  if (target.empty() || target[0] != '/') {
    return std::nullopt;
  }
  // Split before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = PercentDecodePath(target);
  if (!path) {
    return std::nullopt;
  }
  out.path = std::move(*path);
  return out;
}

bool WellFramed(const http::request_header<>& head) {
  std::size_t hosts = 0, encodings = 0;
  bool lengthGiven = false, chunkedOnly = true;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
    } else if (field.name() == http::field::content_length) {
      lengthGiven = true;
    } else if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      std::string_view value(field.value().data(), field.value().size());
      chunkedOnly = chunkedOnly && EqualsIgnoreAsciiCase(trimSpaceAndTab(value), "chunked");
    }
  }
  // HTTP/1.1 needs exactly one Host header; an older version may leave it out but not repeat it.
  if (head.version() >= 11 && hosts != 1) {
    return false;
  }
  if (hosts > 1) {
    return false;
  }
  // Transfer-Encoding must appear once, be exactly "chunked" and come without Content-Length;
  // otherwise two readers could disagree on where the body ends.
  if (encodings > 0 && (encodings > 1 || !chunkedOnly || lengthGiven)) {
    return false;
  }
  return true;
}

}  // namespace tessavi::web
