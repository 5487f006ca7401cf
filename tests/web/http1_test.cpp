/*
 * Checks the functions that take HTTP/1 request heads apart and put answer heads together, without
 * a socket. Tables of cases run through one loop each, and the streamed target or name tells which
 * entry failed. The answer heads are compared byte by byte, so the order, the spelling and the
 * line ends of the headers are part of what is fixed here.
 */
#include "web/http1.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tessavi;
namespace http = boost::beast::http;

namespace {

// The path comes back percent-decoded and the query as it was sent: "/a%20b?x=%20&y" gives "/a b"
// and "x=%20&y". An absolute http or https URL loses its scheme and host, and an absent path
// becomes "/". An escape that is cut short or not hexadecimal refuses the whole target.
TEST(SplitTarget, TakesPathsAndAbsoluteUrlsOnly) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> split;  // path, raw query
  };
  const Case cases[] = {
      {"/", {{"/", ""}}},
      {"/a%20b?x=%20&y", {{"/a b", "x=%20&y"}}},
      {"/a?", {{"/a", ""}}},
      {"http://host:8080/a/b?q=1", {{"/a/b", "q=1"}}},
      {"https://host", {{"/", ""}}},
      {"http://host?q=1", {{"/", "q=1"}}},
      {"http://", std::nullopt},  // too short to be a URL, and no path
      {"*", std::nullopt},
      {"host:443", std::nullopt},
      {"ftp://host/a", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = web::SplitTarget(c.target);
    // Ends the test on a mismatch, so c.split is known to hold a value wherever it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.target;
    if (got) {
      EXPECT_EQ(got->path, c.split->first) << c.target;
      EXPECT_EQ(got->rawQuery, c.split->second) << c.target;
    }
  }
}

// HTTP/1.1 needs a Host and HTTP/1.0 may go without, but a second one is refused even when both
// are equal. Transfer-Encoding has to be a single "chunked", in any letter case and with blanks
// around it, and excludes Content-Length, since two statements of the body's length could
// disagree.
TEST(WellFramed, NeedsOneHostAndOnlyChunkedWithoutLength) {
  struct Case {
    const char* name;
    // Beast's form of the version, ten times the major number plus the minor one: 11 is HTTP/1.1.
    unsigned version;
    std::vector<std::pair<http::field, const char*>> fields;
    bool ok;
  };
  const Case cases[] = {
      {"1.1 with a Host", 11, {{http::field::host, "a"}}, true},
      {"1.1 without Host", 11, {}, false},
      {"1.0 without Host", 10, {}, true},
      {"two Hosts", 10, {{http::field::host, "a"}, {http::field::host, "a"}}, false},
      {"chunked",
       11,
       {{http::field::host, "a"}, {http::field::transfer_encoding, "chunked"}},
       true},
      {"chunked, other case and blanks",
       11,
       {{http::field::host, "a"}, {http::field::transfer_encoding, " \tChunked\t "}},
       true},
      {"gzip, chunked",
       11,
       {{http::field::host, "a"}, {http::field::transfer_encoding, "gzip, chunked"}},
       false},
      {"two encodings",
       11,
       {{http::field::host, "a"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::transfer_encoding, "chunked"}},
       false},
      {"chunked and a length",
       11,
       {{http::field::host, "a"},
        {http::field::content_length, "3"},
        {http::field::transfer_encoding, "chunked"}},
       false},
      {"a length alone", 11, {{http::field::host, "a"}, {http::field::content_length, "3"}}, true},
  };
  for (const auto& c : cases) {
    http::request_header<> head;
    head.version(c.version);
    for (const auto& [field, value] : c.fields) {
      // insert() keeps fields of the same name side by side. With set() the later one would
      // replace the earlier, and the cases with two Hosts or two encodings would test nothing.
      head.insert(field, value);
    }
    EXPECT_EQ(web::WellFramed(head), c.ok) << c.name;
  }
}

// Header names are matched without regard to case: the handler's "date" and "content-length" stand
// as written and keep a second one from being added. The handler's headers come first, the added
// ones after them, and Connection last.
TEST(SerializeHead, KeepsTheHandlersHeadersAndAddsTheMissingOnes) {
  struct Case {
    const char* name;
    int status;
    web::HeaderList headers;
    bool http10, close, keepAlive10;
    std::string head;
  };
  // A fixed date from the handler keeps the clock out of the answer, so the whole head can be
  // compared.
  const std::string date = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";
  const web::HeaderList dated = {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}};
  // In the redirect case CR and LF each turn into one space, hence the two spaces after "/a": the
  // rest stays part of the Location value and cannot become a header of its own.
  const Case cases[] = {
      {"the added headers after the handler's",
       200,
       {{"Content-Type", "text/plain"}, {"date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
       "date: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 4\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"line breaks become spaces",
       302,
       {dated[0], {"Location", "/a\r\nSet-Cookie: x=1"}},
       false,
       true,
       false,
       "HTTP/1.1 302 Found\r\n" + date +
           "Location: /a  Set-Cookie: x=1\r\nContent-Length: 4\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"},
      {"no length for 204 or 304",
       304,
       {dated[0], {"X-Content-Type-Options", "nosniff"}},
       false,
       false,
       false,
       "HTTP/1.1 304 Not Modified\r\n" + date + "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"the handler's length kept; HTTP/1.0 kept alive",
       200,
       {dated[0], {"content-length", "9"}},
       true,
       false,
       true,
       "HTTP/1.0 200 OK\r\n" + date +
           "content-length: 9\r\nX-Content-Type-Options: nosniff\r\n"
           "Connection: keep-alive\r\n\r\n"},
      {"the older reason wording", 413, dated, false, true, false,
       "HTTP/1.1 413 Request Entity Too Large\r\n" + date +
           "Content-Length: 4\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"},
      {"a code without a reason", 299, dated, false, false, false,
       "HTTP/1.1 299 \r\n" + date + "Content-Length: 4\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
  };
  for (const auto& c : cases) {
    web::Response resp;
    resp.status = c.status;
    resp.headers = c.headers;
    // Four bytes, the source of each "Content-Length: 4" above. The case with the handler's own 9
    // shows that its figure is not corrected.
    resp.body = "body";
    web::DateCache cache;
    EXPECT_EQ(web::SerializeHead(resp, c.http10, c.close, c.keepAlive10, cache), c.head) << c.name;
  }
}

TEST(SerializeHead, AnnouncesABodyInPiecesAsChunked) {
  web::Response resp;
  resp.headers = {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}};
  // Having a callback here is what selects chunked; no Content-Length is written then. The head is
  // built without a body to measure.
  resp.pieces = [] { return std::string_view(); };
  web::DateCache cache;
  EXPECT_EQ(web::SerializeHead(resp, false, false, false, cache),
            "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
            "Transfer-Encoding: chunked\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  // The size line of a chunk is in lower-case hexadecimal without a prefix: 500 is 1f4.
  EXPECT_EQ(web::ChunkLine(0x1f4), "1f4\r\n");
}

TEST(SerializeHead, DatesAnAnswerWithoutDate) {
  web::Response resp;
  resp.status = 204;
  web::DateCache cache;
  std::string head = web::SerializeHead(resp, false, false, false, cache);
  // The date comes from the clock here, so only the text before and after it is compared.
  ASSERT_TRUE(head.starts_with("HTTP/1.1 204 No Content\r\nDate: ")) << head;
  EXPECT_TRUE(head.ends_with(" GMT\r\nX-Content-Type-Options: nosniff\r\n\r\n")) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

}  // namespace
