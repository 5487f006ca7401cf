/*
 * Builds a folder tree from a list of embedded files and answers HTTP requests from it, whole or
 * in byte ranges. StaticTree::Sub does the work up front: it filters the files by prefix, derives
 * the folders, renders the index pages and leaves the entries sorted, which the binary search in
 * Lookup depends on. For each request, the handler from StaticFiles turns the route's path into a
 * name, looks it up, and answers with a file, an index page, a redirect or a 404. For a file,
 * serveFile has parseRanges read the Range header and then chooses between 200, 206 and 416.
 */
#include "web/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

// A part of the content as offset and count, whereas the header names first and last byte, both
// inclusive: "0-9" becomes start 0, length 10.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// kNone means there is nothing to apply and the whole file goes out; kRanges that the output list
// is filled. kInvalid is a header that does not parse, kNoOverlap one that parses but reaches no
// byte of the file. Both end in a 416, but the second also tells the client the size.
enum class RangeOutcome { kNone, kRanges, kInvalid, kNoOverlap };

// More ranges than this in one request get the whole file instead of a multipart answer.
constexpr std::size_t kMaxRanges = 16;

// Whether the ranges are too many, or any two of them share a byte: then the whole file is
// cheaper to send and to read than the parts.
bool wholeFileBetter(std::vector<ByteRange> ranges) {
  if (ranges.size() > kMaxRanges) {
    return true;
  }
  // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some adjacent
  // pair does. The vector is a copy, so the caller keeps the order the client asked for. Ranges
  // that merely touch pass: 0-9 and 10-19 give 10 < 0 + 10, which is false.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) {
      return true;
    }
  }
  return false;
}

// Reads a whole decimal number, or nothing if it is empty, overflows or has trailing characters.
// from_chars does not accept a leading "+", so it is removed here; "+-5" must then be refused by
// hand, or it would read as -5. A plain "-5" does parse, which is why callers check the sign.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// A Range header ("bytes=0-9,20-") against a content of `size` bytes.
RangeOutcome parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    return RangeOutcome::kInvalid;
  }
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  const auto isize = static_cast<std::int64_t>(size);
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes the rest of the header. Empty items are skipped, so
    // "bytes=0-4,,8-9" holds two ranges and "bytes=" alone holds none.
    std::string_view item = TrimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) {
        return RangeOutcome::kInvalid;
      }
      std::string_view first = TrimBlanks(item.substr(0, dash));
      std::string_view last = TrimBlanks(item.substr(dash + 1));
      ByteRange r;
      // No first number means a suffix: "-5" asks for the last 5 bytes. With 100 bytes that gives
      // start 95, length 5, and "-500" is cut down to all 100.
      if (first.empty()) {
        if (last.empty() || last[0] == '-') {
          return RangeOutcome::kInvalid;
        }
        auto n = parseInt(last);
        if (!n || *n < 0) {
          return RangeOutcome::kInvalid;
        }
        if (*n == 0) {
          // The last zero bytes: nothing that can be sent.
          noOverlap = true;
        } else {
          std::int64_t count = std::min(*n, isize);
          r.start = static_cast<std::uint64_t>(isize - count);
          r.length = static_cast<std::uint64_t>(count);
          out.push_back(r);
        }
      } else {
        auto s = parseInt(first);
        if (!s || *s < 0) {
          return RangeOutcome::kInvalid;
        }
        // A start past the end does not spoil the request. The item is dropped and remembered, and
        // the other ranges may still be served.
        if (*s >= isize) {
          noOverlap = true;
        } else {
          r.start = static_cast<std::uint64_t>(*s);
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(last);
            if (!e || *s > *e) {
              return RangeOutcome::kInvalid;
            }
            // The end is inclusive and may exceed the content, so it is cut to the last byte:
            // "90-200" of 100 bytes gives end 99 and length 99 - 90 + 1 = 10.
            std::int64_t end = std::min(*e, isize - 1);
            r.length = static_cast<std::uint64_t>(end - *s + 1);
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  // The 416 for missing overlap applies only if no item could be used. One usable range is enough
  // to ignore the others that fell outside.
  if (noOverlap && out.empty()) {
    return RangeOutcome::kNoOverlap;
  }
  return out.empty() ? RangeOutcome::kNone : RangeOutcome::kRanges;
}

// The header counts the last byte inclusively, hence the - 1: start 5 and length 10 of 100 give
// "bytes 5-14/100".
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// A fresh boundary of 60 random hex digits for a multi-range answer.
std::string randomBoundary() {
  constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string b;
  b.reserve(60);
  while (b.size() < 60) {
    std::uint32_t bits = device();
    // Each 32-bit draw yields eight digits, four bits apiece. Seven draws make 56 digits, and the
    // eighth stops after four, which is why the inner loop checks the size too.
    for (int k = 0; k < 8 && b.size() < 60; ++k) {
      b += kHex[bits & 15];
      bits >>= 4;
    }
  }
  return b;
}

std::string listingFor(const std::vector<std::pair<std::string, bool>>& children) {
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isDir] : children) {
    std::string shown = isDir ? name + "/" : name;
    std::string href = EscapePath(shown);
    // A first element holding ":" would read as a scheme.
    std::size_t colon = shown.find(':');
    // The "./" is needed only if the colon comes before any slash. For the file "a:b" find('/')
    // gives npos, which is larger than any position, so the test holds there as well.
    if (colon != std::string::npos && shown.find('/') > colon) {
      href = "./" + href;
    }
    page += fmt::format("<a href=\"{}\">{}</a>\n", href, HtmlEscape(shown));
  }
  page += "</pre>\n";
  return page;
}

// The content type of a file name's extension (lower case, with its dot); "" for one not known.
std::string_view typeOfExtension(std::string_view ext) {
  if (ext == ".css") {
    return "text/css; charset=utf-8";
  }
  if (ext == ".gif") {
    return "image/gif";
  }
  if (ext == ".htm" || ext == ".html") {
    return "text/html; charset=utf-8";
  }
  if (ext == ".ico") {
    return "image/vnd.microsoft.icon";
  }
  if (ext == ".jpeg" || ext == ".jpg") {
    return "image/jpeg";
  }
  if (ext == ".js" || ext == ".mjs") {
    return "text/javascript; charset=utf-8";
  }
  if (ext == ".json") {
    return "application/json";
  }
  if (ext == ".png") {
    return "image/png";
  }
  if (ext == ".svg") {
    return "image/svg+xml";
  }
  if (ext == ".txt") {
    return "text/plain; charset=utf-8";
  }
  if (ext == ".wasm") {
    return "application/wasm";
  }
  if (ext == ".webp") {
    return "image/webp";
  }
  if (ext == ".woff2") {
    return "font/woff2";
  }
  if (ext == ".xml") {
    return "text/xml; charset=utf-8";
  }
  return {};
}

void notFound(Context& c) {
  c.response.status = 404;
  c.response.written = true;
}

void serveFile(Context& c, const StaticTree::Entry& file) {
  Response& resp = c.response;
  const std::string_view bytes = file.bytes;
  const std::uint64_t size = bytes.size();
  const std::string_view type = ContentTypeFor(file.name, bytes);

  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::kNone;
  // No validator is ever sent, so an If-Range can never match: the whole file goes out.
  if (auto range = c.request.Header("Range"); range && !c.request.Header("If-Range")) {
    outcome = parseRanges(*range, size, ranges);
  }
  // An empty file has no byte a range could start at, so "bytes=0-" would end in a 416. It is
  // answered as if no range had been asked for.
  if (outcome == RangeOutcome::kNoOverlap && size == 0) {
    outcome = RangeOutcome::kNone;
  }
  if (outcome == RangeOutcome::kInvalid || outcome == RangeOutcome::kNoOverlap) {
    resp.status = 416;
    if (outcome == RangeOutcome::kNoOverlap) {
      resp.AddHeader("Content-Range", fmt::format("bytes */{}", size));
    }
    resp.AddHeader("Content-Type", "text/plain; charset=utf-8");
    resp.AddHeader("X-Content-Type-Options", "nosniff");
    resp.body = outcome == RangeOutcome::kNoOverlap ? "invalid range: failed to overlap\n"
                                                    : "invalid range\n";
    resp.written = true;
    return;
  }
  std::uint64_t total = 0;
  for (auto& r : ranges) {
    total += r.length;
  }
  // Ranges that do not overlap can't add up to more than the file, so a larger total already
  // proves an overlap. Clearing the list leads to the plain 200 branch below.
  if (total > size || wholeFileBetter(ranges)) {
    ranges.clear();
  }

  resp.status = 200;
  // A single range is sent as the bare bytes, with its position in the headers. The multipart form
  // below is for two or more, where each part has to carry its own position and type.
  if (ranges.size() == 1) {
    resp.status = 206;
    resp.AddHeader("Content-Range", contentRange(ranges[0], size));
    resp.AddHeader("Content-Type", std::string(type));
    resp.staticBody = bytes.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    resp.status = 206;
    std::string boundary = randomBoundary();
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a delimiter belongs to the delimiter, not to the part's data. The
      // first one has nothing before it and goes without.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: ";
      body += contentRange(ranges[i], size);
      body += "\r\nContent-Type: ";
      body += type;
      body += "\r\n\r\n";
      body += bytes.substr(ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    resp.AddHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    resp.body = std::move(body);
  } else {
    resp.AddHeader("Content-Type", std::string(type));
    resp.staticBody = bytes;
  }
  resp.AddHeader("Accept-Ranges", "bytes");
  resp.written = true;
}

}  // namespace

// "." has to be accepted before the loop, which refuses it as an element. An empty name, "a//b",
// "/a" and "a/" all fail because one of their elements is empty.
bool IsValidTreeName(std::string_view name) {
  if (!IsValidUtf8(name)) {
    return false;
  }
  if (name == ".") {
    return true;
  }
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    name.remove_prefix(slash + 1);
  }
}

// Takes the last extension of the last path element: "js/app.min.JS" gives ".js" after lowering.
// If the name has none or it is not in the table, the content decides: valid UTF-8 without a NUL
// byte counts as text, anything else as binary. That fallback may read the whole file.
std::string_view ContentTypeFor(std::string_view name, std::string_view bytes) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  if (std::size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string ext = AsciiLower(base.substr(dot));
    if (std::string_view type = typeOfExtension(ext); !type.empty()) {
      return type;
    }
  }
  bool text = IsValidUtf8(bytes) && bytes.find('\0') == std::string_view::npos;
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

Result<StaticTree> StaticTree::Sub(std::span<const embed::File> tree, std::string_view dir) {
  if (!IsValidTreeName(dir)) {
    return Fail(fmt::format("sub {}: invalid name", dir));
  }
  // The trailing slash keeps a sibling such as "static2/x" from matching the folder "static". For
  // "." the prefix is empty and every file passes.
  std::string prefix = dir == "." ? std::string() : std::string(dir) + "/";
  std::map<std::string, StaticTree::Entry> entries;
  std::map<std::string, std::set<std::pair<std::string, bool>>> children;
  // The root is entered by hand, so a tree in which no file matched still has an index page.
  entries["."] = Entry{".", true, {}, {}};
  children["."];
  for (const embed::File& f : tree) {
    if (f.path.substr(0, prefix.size()) != prefix) {
      continue;
    }
    std::string name(f.path.substr(prefix.size()));
    if (!IsValidTreeName(name) || name == ".") {
      continue;
    }
    // If a path occurs twice, the later file replaces the earlier one, while the sets in
    // `children` keep a single listing line for it.
    entries[name] = Entry{name, false, f.bytes, {}};
    // Every folder on the way down exists, and each lists its direct children.
    std::string parent = ".";
    std::size_t start = 0;
    // For "css/style.css" the first round adds folder "css" to the children of "." and moves on to
    // parent "css". The second finds no slash, adds the file "style.css" there and stops.
    while (true) {
      std::size_t slash = name.find('/', start);
      std::string childName = name.substr(start, slash - start);
      children[parent].insert({childName, slash != std::string::npos});
      if (slash == std::string::npos) {
        break;
      }
      std::string folder = name.substr(0, slash);
      entries.try_emplace(folder, Entry{folder, true, {}, {}});
      children[folder];
      parent = folder;
      start = slash + 1;
    }
  }
  StaticTree result;
  // The map iterates in ascending key order, so entries_ comes out sorted without a further step.
  // Lookup relies on this order.
  for (auto& [name, entry] : entries) {
    if (entry.isDir) {
      std::vector<std::pair<std::string, bool>> list(children[name].begin(), children[name].end());
      entry.listing = listingFor(list);
    }
    result.entries_.push_back(std::move(entry));
  }
  return result;
}

// Finds the first entry not less than the name, which may be a different one, so equality is
// checked too. The result points into entries_ and must not outlive the tree.
const StaticTree::Entry* StaticTree::Lookup(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

Handler StaticFiles(const StaticTree& tree) {
  return [&tree](Context& c) -> boost::asio::awaitable<void> {
    std::string_view filepath = c.Param("filepath");
    // The route value is taken to start with "/", which is dropped: "/css/a.css" looks up
    // "css/a.css". Names that are not valid skip the lookup and end as a 404.
    std::string_view name = filepath == "/" ? std::string_view(".") : filepath.substr(1);
    const StaticTree::Entry* entry = IsValidTreeName(name) ? tree.Lookup(name) : nullptr;
    if (!entry) {
      notFound(c);
    } else if (!entry->isDir) {
      serveFile(c, *entry);
    } else if (filepath.back() != '/') {
      // A folder named without its trailing "/": send the browser to "name/".
      std::string location(name.substr(name.rfind('/') + 1));
      location += '/';
      if (!c.request.rawQuery.empty()) {
        location += "?" + c.request.rawQuery;
      }
      c.Redirect(301, location);
    } else {
      c.response.status = 200;
      c.response.AddHeader("Content-Type", "text/html; charset=utf-8");
      c.response.staticBody = entry->listing;
      c.response.written = true;
    }
    // Nothing here waits, but without this statement the lambda would not be a coroutine and would
    // have to return an awaitable itself.
    co_return;
  };
}

}  // namespace tessavi::web
