/*
 * Feeds raw bytes to the session cookie, the request-body binding, the router and the handling of
 * upstream answers, and returns a description of the first broken property, or an empty Finding.
 * The service's results are held against separate references: a plain UTF-8 reader, a
 * pattern-by-pattern route matcher and Boost.JSON. Bind and Upstream share the Boost helpers,
 * while Cookie, Router and Upstream take control bytes from the head of the input. Codecs, route
 * table and static tree are built on first use and kept between inputs. Targets() hands the checks
 * out by name.
 */
#include "targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "common/embed.h"
#include "common/utf8.h"
#include "json/bind.h"
#include "json/parse.h"
#include "json/print.h"
#include "json/value.h"
#include "probe/probe.h"
#include "session/codec.h"
#include "session/session.h"
#include "web/engine.h"
#include "web/router.h"
#include "web/static_files.h"
#include "web/text.h"

using namespace tessavi;

namespace fuzz {

namespace {

// ---- Helpers shared by the targets ----------------------------------------------------------

// The input as printable text for a finding (at most 300 bytes shown).
std::string show(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 300; ++i) {
    // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and print as two hex digits even
    // where char is signed.
    auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped as well: a literal one shows as \x5c and cannot be mistaken for the
    // start of an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  // The limit counts input bytes, not output: 300 bytes that need escaping give 1200 characters
  // before this note of the full size.
  if (bytes.size() > 300) {
    out += fmt::format("... ({} bytes)", bytes.size());
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0. Written apart from the service's own check
// on purpose: it is the reference the service is held to.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Reads without a bounds check, so i must lie inside s, and bytes after the lead may be read
  // only once i + n has been compared with the size.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (lead < 0x80) {
    return 1;
  }
  // The high bits of the lead byte give the length, and the mask keeps its payload bits. Lead
  // bytes 0x80 to 0xBF and 0xF8 up fit no case and give 0.
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  // Each further byte must have the form 10xxxxxx and adds six bits. For E2 82 AC, cp starts as 2,
  // becomes 0x82 and then 0x20AC, the euro sign.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Indexed by n: the smallest code point that needs n bytes. C0 80 decodes to 0, below 0x80, and
  // is refused as overlong; ED A0 80 gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000,
  // both refused as well.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Steps from sequence to sequence and stops at the first bad one; empty text is valid.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// Every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    // Moves on by a single byte after a bad one, so a truncated E2 82 turns into two U+FFFD, and a
    // valid sequence right after a stray byte is still found.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Folds just A to Z, whatever the locale; other bytes must be equal as they are. Texts of
// different length are unequal.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Returns at least one part, also for empty text, and keeps empty parts: "a,,b" split at the comma
// gives "a", "" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(separator);
    // When no separator is left, at is npos and substr takes the whole rest.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(at + 1);
  }
}

// ---- A second JSON reader (Boost.JSON) to hold the service's parser to -----------------------

boost::json::parse_options boostOptions(std::size_t maxDepth) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // Without this Boost would refuse bytes that the service replaces by U+FFFD; difference()
  // applies the same replacement to Boost's strings before it compares.
  options.allow_invalid_utf8 = true;
  return options;
}

// The first JSON value of `text`, read as the request-body binding reads it.
std::optional<boost::json::value> boostFirstValue(std::string_view text, std::size_t maxDepth,
                                                  boost::json::error_code& ec) {
  boost::json::stream_parser parser({}, boostOptions(maxDepth));
  // write_some stops at the end of the first value and leaves the rest unread, so an object
  // followed by other text still gives the object.
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) {
    parser.finish(ec);  // a bare number ends only with the input
  }
  // Text that ends inside a value gets its error from finish(). An empty result therefore means
  // that no complete value was read, and the caller's error code says why.
  if (ec || !parser.done()) {
    return std::nullopt;
  }
  return parser.release();
}

// Whether Boost refused `text` where the service's parser rightly reads it: a \u escape of a
// lone UTF-16 surrogate (read as U+FFFD), or an exponent too large for Boost 1.81 to hold
// (0.5e-99999999999 is 0).
bool boostCannotRead(std::string_view text, const boost::json::error_code& ec) {
  if (ec == boost::json::error::exponent_overflow) {
    return true;
  }
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool holdsInfinity(const boost::json::value& v) {
  if (v.is_double()) {
    return std::isinf(v.get_double());
  }
  if (v.is_array()) {
    return std::ranges::any_of(v.get_array(), holdsInfinity);
  }
  if (v.is_object()) {
    return std::ranges::any_of(v.get_object(),
                               [](const auto& m) { return holdsInfinity(m.value()); });
  }
  return false;
}

// A Boost parser handler that notes whether any number is too large for a double.
struct InfinityFinder {
  // The parser takes its size limits from the handler. The largest size_t leaves lengths
  // practically unlimited, so the nesting depth from the options is the limit that remains.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool infinity = false;
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  // Returning true tells the parser to go on. The handler has to offer the whole set of events,
  // though just on_double does any work.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double d, sv, ec&) {
    // Once set, the flag stays set, so a later finite number cannot clear it. Integers too large
    // for 64 bits arrive here too, as doubles.
    infinity = infinity || std::isinf(d);
    return true;
  }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Whether the text holds a number too large for a double anywhere, also in a member that a later
// one of the same name replaced (which Boost's object no longer holds).
bool textHoldsInfinity(std::string_view text) {
  boost::json::basic_parser<InfinityFinder> parser(boostOptions(100000));
  boost::json::error_code ec;
  // The error code is not looked at: a number seen before the text went wrong still counts. The
  // false says that no more input follows, so a number at the very end is completed.
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().infinity;
}

// Two doubles read from the same decimal text by two parsers: Boost 1.81 rounds some decimals
// one unit in the last place differently, so a few units of difference are allowed.
bool closeEnough(double a, double b) {
  if (a == b) {
    return true;
  }
  // Each step moves a to the neighbouring double towards b, so values up to four steps apart pass.
  // The test before the loop has settled equal values, including 0 against -0 and equal
  // infinities.
  for (int step = 0; step < 4; ++step) {
    a = std::nextafter(a, b);
    if (a == b) {
      return true;
    }
  }
  return false;
}

// Where `ours` (the service's reading) differs from `theirs` (Boost's), or "".
std::string difference(const json::Value& ours, const boost::json::value& theirs,
                       const std::string& at) {
  // Boost's kind leads, and the service's value must be of the matching type. The place in at
  // grows on the way down, so a finding can name it: "$.a[2]" is the third element of member a.
  switch (theirs.kind()) {
    case boost::json::kind::null:
      return ours.Is<std::nullptr_t>() ? "" : at + ": null expected";
    case boost::json::kind::bool_:
      return ours.Is<bool>() && *ours.As<bool>() == theirs.get_bool() ? "" : at + ": boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      // Boost keeps integers apart from doubles, while the service's value is expected to be a
      // double for each of them. The cast rounds above 2^53: 9007199254740993 becomes
      // 9007199254740992.
      double expected = theirs.is_int64()    ? static_cast<double>(theirs.get_int64())
                        : theirs.is_uint64() ? static_cast<double>(theirs.get_uint64())
                                             : theirs.get_double();
      const double* d = ours.As<double>();
      if (!d) {
        return at + ": a number that is not a double";
      }
      if (std::isnan(expected)) {
        return "";  // Boost 1.81 reads 0e400 as NaN
      }
      return closeEnough(*d, expected)
                 ? ""
                 : fmt::format("{}: number {} instead of {}", at, *d, expected);
    }
    case boost::json::kind::string: {
      const std::string* s = ours.As<std::string>();
      std::string_view raw = theirs.get_string();
      if (!s || *s != replaceInvalidUtf8(raw)) {
        return at + ": string " + show(raw);
      }
      return "";
    }
    case boost::json::kind::array: {
      const json::Array* a = ours.As<json::Array>();
      const auto& array = theirs.get_array();
      // The sizes are compared first, so the index below is valid in both arrays.
      if (!a || a->size() != array.size()) {
        return at + ": array length";
      }
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto d = difference((*a)[i], array[i], fmt::format("{}[{}]", at, i)); !d.empty()) {
          return d;
        }
      }
      return "";
    }
    case boost::json::kind::object: {
      const json::Object* o = ours.As<json::Object>();
      if (!o) {
        return at + ": object expected";
      }
      // Boost keeps names as sent; names that differ only in invalid bytes become one, and the
      // last of them in the text wins. Boost's object does not tell which of them came last (a
      // repeated name may keep its first place), so any one of them is accepted.
      std::map<std::string, std::vector<const boost::json::value*>> expected;
      for (const auto& member : theirs.get_object()) {
        // Names made of "a" and the byte FF, and of "a" and the byte FE, both become "a" with
        // U+FFFD, and their values end up as two candidates under one name. The pointers refer
        // into theirs, which outlives the map.
        expected[replaceInvalidUtf8(member.key())].push_back(&member.value());
      }
      // With the counts equal, finding each expected name below also proves that the service's
      // object holds no extra member.
      if (expected.size() != o->size()) {
        return at + ": member count";
      }
      for (const auto& [name, candidates] : expected) {
        auto found = o->find(name);
        if (found == o->end()) {
          return at + ": member " + show(name) + " missing";
        }
        std::string d;
        for (const boost::json::value* value : candidates) {
          // Ends up empty as soon as one candidate agrees; otherwise it holds the difference from
          // the last candidate tried.
          d = difference(found->second, *value, at + "." + name);
          if (d.empty()) {
            break;
          }
        }
        if (!d.empty()) {
          return d;
        }
      }
      return "";
    }
  }
  return at + ": unknown kind";
}

// ---- Cookie ------------------------------------------------------------------------------------

constexpr std::string_view kCookieName = "channel_session";
// The fixed time at which decodeValue runs its codec, and the first of the signing times in
// encodeValues.
constexpr std::int64_t kNow = 1'700'000'000;

// std::map does not move its nodes, so a returned reference stays valid while more codecs are
// added; encodeValues relies on this. The codecs share one secret, so a value signed at one time
// can be checked by the codec of another.
const session::CookieCodec& codecAt(std::int64_t now) {
  static std::map<std::int64_t, session::CookieCodec> codecs;
  auto found = codecs.find(now);
  if (found == codecs.end()) {
    found = codecs.emplace(now, session::CookieCodec("fuzz-secret", [now] { return now; })).first;
  }
  return found->second;
}

// Control bytes, DEL and bytes from 0x80 up fail the range test; of printable ASCII just the three
// characters named here are refused, so space and comma pass.
bool cookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Tells expected refusals from unexpected ones: the result is empty for a known reason, and
// otherwise quotes the error together with the input.
Finding knownReason(const Error& error, std::string_view input) {
  static constexpr std::string_view kReasons[] = {
      "the value is too long",  "base64 decode failed - caused by: ",
      "the value is not valid", "invalid timestamp",
      "expired timestamp",      "error - caused by: "};
  std::string_view text = error.text;
  if (text.starts_with("cookiecodec: ")) {
    // Drops the 13 characters of "cookiecodec: "; an error without that prefix is unknown whatever
    // its text.
    text.remove_prefix(13);
    for (std::string_view reason : kReasons) {
      // A reason that ends in ": " is followed by a cause that varies, so its beginning is enough;
      // the others must match in full.
      if (reason.ends_with(": ") ? text.starts_with(reason) : text == reason) {
        return {};
      }
    }
  }
  return fmt::format("unknown decoding failure \"{}\" for {}", error.text, show(input));
}

// The session that `values` becomes once written and read back: names and texts with invalid
// UTF-8 replaced, so two names may become one (the later one wins).
session::Values afterRoundTrip(const session::Values& values) {
  session::Values out;
  for (const auto& [name, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out[replaceInvalidUtf8(name)] = replaceInvalidUtf8(*text);
    } else {
      // A value that is not text passes unchanged, but its name still goes through the
      // replacement.
      out[replaceInvalidUtf8(name)] = value;
    }
  }
  return out;
}

// Accepts two outcomes: a refusal for a known reason, or a session that keeps the length limit, is
// refused under another cookie name and comes back equal after being encoded again.
Finding decodeValue(std::string_view value) {
  const auto& codec = codecAt(kNow);
  auto decoded = codec.Decode(kCookieName, value);
  if (!decoded) {
    if (auto finding = knownReason(decoded.error(), value)) {
      return finding;
    }
    // An over-long value may also be badly encoded or signed, yet the length must be the reason
    // reported, so the codec has to test it ahead of the rest.
    if (value.size() > session::CookieCodec::kMaxLength &&
        decoded.error().text != "cookiecodec: the value is too long") {
      return "an over-long value was not refused for its length: " + show(value);
    }
    return {};
  }
  if (value.size() > session::CookieCodec::kMaxLength) {
    return "an over-long value passed";
  }
  // A value that passes is signed for this name only, and only while it is young enough.
  if (codec.Decode("other_session", value)) {
    return "a value passed under another cookie name";
  }
  auto encoded = codec.Encode(kCookieName, *decoded);
  if (!encoded) {
    return "a decoded session cannot be encoded again: " + encoded.error().text;
  }
  // The sessions are compared, not the texts: the new value is signed at kNow, and the input may
  // have been signed earlier.
  auto again = codec.Decode(kCookieName, *encoded);
  if (!again || *again != *decoded) {
    return "a decoded session does not survive encoding again";
  }
  return {};
}

Finding encodeValues(std::string_view data) {
  // NUL-separated fields: name, value, name, value... A value "i" + 8 bytes is an integer.
  session::Values values;
  auto fields = split(data, '\0');
  // The step of two pairs names with values, and i + 1 in the condition drops a last name that has
  // no value. Empty data gives a single empty field, so an empty session is encoded.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view v = fields[i + 1];
    if (v.size() == 9 && v[0] == 'i') {
      std::int64_t number;
      // The eight bytes may start at an address not aligned for an int64, so they are copied
      // instead of read through a cast pointer. Their order is the machine's own.
      std::memcpy(&number, v.data() + 1, sizeof number);
      values.insert_or_assign(std::string(fields[i]), number);
    } else {
      values.insert_or_assign(std::string(fields[i]), std::string(v));
    }
  }
  // Four clocks, so that signing and reading back are also tried at zero, at a negative time and
  // at the top of the range.
  for (std::int64_t signedAt : {kNow, std::int64_t{0}, std::int64_t{-1}, INT64_MAX}) {
    const auto& codec = codecAt(signedAt);
    auto encoded = codec.Encode(kCookieName, values);
    if (!encoded) {
      if (encoded.error().text != "cookiecodec: the value is too long") {
        return "encoding failed: " + encoded.error().text;
      }
      // Too long is a legitimate answer for a big session, so this clock gives no finding; a
      // refusal for another reason does.
      continue;
    }
    if (encoded->size() > session::CookieCodec::kMaxLength) {
      return "an over-long value was written";
    }
    if (!std::ranges::all_of(*encoded, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
        })) {
      return "a written value leaves the URL-safe base64 alphabet: " + show(*encoded);
    }
    auto decoded = codec.Decode(kCookieName, *encoded);
    if (!decoded) {
      return fmt::format("a written value does not read back: {}", decoded.error().text);
    }
    // Invalid UTF-8 does not survive writing, so the expected session is the one with the
    // replacements made, not the input itself.
    if (*decoded != afterRoundTrip(values)) {
      return "a written session reads back changed";
    }
    if (codec.Decode("other_session", *encoded)) {
      return "a value passed under another cookie name";
    }
    // Thirty days old still passes; a second more does not.
    if (signedAt <= INT64_MAX - session::CookieCodec::kMaxAge - 1) {
      // The condition above keeps limit + 1 within int64, which leaves out signedAt INT64_MAX. For
      // signedAt -1 the value must still pass at kMaxAge - 1 and be refused as expired at kMaxAge.
      std::int64_t limit = signedAt + session::CookieCodec::kMaxAge;
      if (!codecAt(limit).Decode(kCookieName, *encoded)) {
        return "refused at exactly thirty days";
      }
      auto late = codecAt(limit + 1).Decode(kCookieName, *encoded);
      if (late || late.error().text != "cookiecodec: expired timestamp") {
        return "not refused as expired a second after thirty days";
      }
    }
  }
  return {};
}

Finding findInHeaders(std::string_view data) {
  // Lines "Name: value".
  session::Session::HeaderList headers;
  for (std::string_view line : split(data, '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    // Removes one space after the colon; further spaces stay in the value and reach the lookup.
    if (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  auto found = session::FindCookie(headers, kCookieName);
  if (found != session::FindCookie(headers, kCookieName)) {
    return "the lookup is not repeatable";
  }
  if (found) {
    if (!std::ranges::all_of(*found, [](char c) { return cookieValueByte(c); })) {
      return "a cookie value with bytes a cookie may not hold: " + show(*found);
    }
    // The value must occur in the text of a Cookie header of the input, which shows that the
    // lookup did not take it from a header of another name.
    bool inACookieHeader = std::ranges::any_of(headers, [&](const auto& h) {
      return equalsIgnoringAsciiCase(h.first, "Cookie") &&
             h.second.find(*found) != std::string::npos;
    });
    if (!inACookieHeader) {
      return "the value found is in no Cookie header: " + show(*found);
    }
    // Sends the value on to the codec, as a request would; being refused there for a known reason
    // is fine.
    if (auto finding = decodeValue(*found)) {
      return finding;
    }
  }
  // A plain first Cookie header that names the cookie wins over whatever follows.
  headers.emplace(headers.begin(), "cookie", "a=1; channel_session=first-value; b=2");
  // Holds for whatever headers the input brought, since the new one stands first. It also asks for
  // a header name matched without regard to case and for a value cut at the semicolon, not running
  // on into b=2.
  if (session::FindCookie(headers, kCookieName) != "first-value") {
    return "the first cookie lost";
  }
  return {};
}

// ---- Bind --------------------------------------------------------------------------------------

struct StatusShape {
  // Zero counts as missing: Bind reports a finding if a required status binds with this value.
  std::int64_t Status = 0;
};
// Both texts are required, and Bind expects a body that leaves either of them empty to be refused.
struct LoginShape {
  std::string Username;
  std::string Password;
};

// Counts places in the whole text, in values as well as names: a body with a member "status" and a
// string "STATUS" gives 2. Bind uses a count of 1 to know that the word appears just as the
// member's name.
std::size_t countIgnoringCase(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    n += equalsIgnoringAsciiCase(text.substr(i, word.size()), word);
  }
  return n;
}

// The members of `object` whose names match `field` without regard to ASCII case.
std::vector<const boost::json::value*> matching(const boost::json::object& object,
                                                std::string_view field) {
  std::vector<const boost::json::value*> found;
  for (const auto& member : object) {
    if (equalsIgnoringAsciiCase(member.key(), field)) {
      found.push_back(&member.value());
    }
  }
  return found;
}

}  // namespace

// Binds the same body to both shapes and judges the results twice. First come rules for whatever
// was bound, then, for a body that Boost reads as an object, what its members say must be bound or
// refused. Bodies too unusual to predict are left without a verdict.
Finding Bind(std::string_view body) {
  auto status = json::Bind<StatusShape>(body, json::Required("status", &StatusShape::Status));
  auto login = json::Bind<LoginShape>(body, json::Required("username", &LoginShape::Username),
                                      json::Required("password", &LoginShape::Password));
  // A required field must not bind to its zero value, neither 0 here nor empty text in the
  // credentials below.
  if (status && status->Status == 0) {
    return "a bound status of 0 for " + show(body);
  }
  if (login) {
    if (login->Username.empty() || login->Password.empty()) {
      return "a bound empty credential";
    }
    if (!validUtf8(login->Username) || !validUtf8(login->Password)) {
      return "a bound credential with invalid UTF-8 for " + show(body);
    }
  }

  // Whatever binds has an object as its first JSON value.
  boost::json::error_code ec;
  // Uses a very large depth limit, because the question is whether something already bound began
  // with an object; nesting alone should not make Boost say no.
  auto lenient = boostFirstValue(body, 100000, ec);
  if ((status || login) && !(lenient && lenient->is_object()) && !boostCannotRead(body, ec)) {
    return fmt::format("bound, but the first JSON value is no object ({}): {}", ec.message(),
                       show(body));
  }

  // A first value that is plainly an object binds as its members say.
  auto strict = boostFirstValue(body, 500, ec);
  // The smaller depth of 500 keeps the predictions below to bodies that the service is expected to
  // read; for others nothing is claimed.
  if (!strict || !strict->is_object()) {
    return {};
  }
  const auto& object = strict->get_object();
  // Names spelled out once each, so no member hides behind a later one of the same name.
  bool plain = body.find('\\') == std::string_view::npos;

  auto statuses = matching(object, "status");
  bool wrongStatus =
      std::ranges::any_of(statuses, [](const auto* v) { return !v->is_null() && !v->is_int64(); });
  // One member of the wrong type is enough to forbid binding, even beside a good one of the same
  // name. Boost reads 1.5 as a double and 9223372036854775808 as unsigned, so both count as wrong;
  // null does not.
  if (wrongStatus && status) {
    return "bound a status that is no integer: " + show(body);
  }
  // Demands success only where nothing can be hidden: no backslash that could spell a name in
  // escapes, the word once in the body, one member and a nonzero integer. The body {"Status": 3}
  // qualifies and must bind 3.
  if (plain && countIgnoringCase(body, "status") == 1 && statuses.size() == 1 &&
      statuses[0]->is_int64() && statuses[0]->get_int64() != 0) {
    if (!status) {
      return fmt::format("refused a plain status ({}): {}", status.error().text, show(body));
    }
    if (status->Status != statuses[0]->get_int64()) {
      return "bound another status: " + show(body);
    }
  }

  auto usernames = matching(object, "username");
  auto passwords = matching(object, "password");
  auto notText = [](const auto* v) { return !v->is_null() && !v->is_string(); };
  // As with the status, null is tolerated, but a number, boolean, array or object under either
  // name must stop the binding.
  if (login &&
      (std::ranges::any_of(usernames, notText) || std::ranges::any_of(passwords, notText))) {
    return "bound a credential that is no string: " + show(body);
  }
  // A credential is predictable under the same conditions, with non-empty text as its value. A
  // user name "password1" makes the word "password" occur twice, so that body is skipped.
  auto plainText = [&](std::string_view field, const auto& found) {
    return plain && countIgnoringCase(body, field) == 1 && found.size() == 1 &&
           found[0]->is_string() && !found[0]->get_string().empty();
  };
  if (plainText("username", usernames) && plainText("password", passwords)) {
    if (!login) {
      return fmt::format("refused plain credentials ({}): {}", login.error().text, show(body));
    }
    // The service hands out text with invalid bytes replaced, while Boost keeps them as sent, so
    // Boost's text is converted before the comparison.
    if (login->Username != replaceInvalidUtf8(usernames[0]->get_string()) ||
        login->Password != replaceInvalidUtf8(passwords[0]->get_string())) {
      return "bound other credentials: " + show(body);
    }
  }
  return {};
}

// Spends the first byte on the choice of check and passes the rest on, so one corpus serves three
// checks. The byte '0' is 48, 48 % 3 is 0, and decodeValue runs.
Finding Cookie(std::string_view data) {
  if (data.empty()) {
    return {};
  }
  char mode = data[0];
  data.remove_prefix(1);
  // The cast keeps the remainder non-negative: the byte 0xFF gives 255 % 3 = 0, but as a signed
  // char it would be -1 and fall to the default.
  switch (static_cast<unsigned char>(mode) % 3) {
    case 0:
      return decodeValue(data);
    case 1:
      return encodeValues(data);
    default:
      return findInHeaders(data);
  }
}

// ---- Router ------------------------------------------------------------------------------------

namespace {

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
};

// The service's route table (src/main.cpp).
constexpr RouteSpec kRoutes[] = {
    {"GET", "/static/*filepath"},
    {"HEAD", "/static/*filepath"},
    {"GET", "/"},
    {"GET", "/login"},
    {"POST", "/api/login"},
    {"GET", "/api/logout"},
    {"GET", "/dashboard"},
    {"GET", "/api/channels"},
    {"PUT", "/api/channel/:id/status"},
    {"GET", "/api/channel/:id/test"},
};

// The index in kRoutes is the number stored with the route, which lets Router check the result of
// Find against matchesOf and read the pattern back from the table.
const web::Router& routeTable() {
  static const auto* router = [] {
    auto* r = new web::Router;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      r->Add(kRoutes[i].method, kRoutes[i].pattern, i);
    }
    return r;
  }();
  return *router;
}

const web::StaticTree& staticTree() {
  static const auto* tree = new web::StaticTree(*web::StaticTree::Sub(EmbeddedStatic(), "static"));
  return *tree;
}

// "/a/b" as {"a", "b"}; "/" as {""}.
std::vector<std::string_view> segments(std::string_view path) {
  // Drops the leading "/" before splitting, so the path must not be empty. A trailing slash shows
  // up as an empty last segment, which is how /login and /login/ stay different.
  return split(path.substr(1), '/');
}

// Holds views and no text of its own: names refer to the route patterns, values to the path given
// to matchesOf, which has to stay alive.
struct Match {
  std::size_t route;
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

// Matching written out plainly, one pattern after another.
std::vector<Match> matchesOf(std::string_view method, std::string_view path) {
  std::vector<Match> found;
  if (path.empty() || path[0] != '/') {
    return found;
  }
  auto got = segments(path);
  for (std::size_t r = 0; r < std::size(kRoutes); ++r) {
    if (kRoutes[r].method != method) {
      continue;
    }
    auto want = segments(kRoutes[r].pattern);
    Match m{r, {}};
    bool ok = true;
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
      if (want[i].starts_with('*')) {
        // Without a segment at this place there is nothing to catch: /static fails here, /static/
        // goes on with an empty segment.
        if (i >= got.size()) {
          ok = false;
          break;
        }
        // The rest of the path with its leading "/".
        std::size_t offset = static_cast<std::size_t>(got[i].data() - path.data()) - 1;
        // In /static/css/a.css the segment "css" begins at 8, so the offset is 7 and the value
        // "/css/a.css". Cutting both lists at i makes their sizes equal for the test after the
        // loop.
        m.params.emplace_back(want[i].substr(1), path.substr(offset));
        got.resize(i);
        want.resize(i);
        break;
      }
      if (i >= got.size()) {
        ok = false;
      } else if (want[i].starts_with(':')) {
        // No test for empty text: a path with two slashes in a row can fill a parameter with "".
        m.params.emplace_back(want[i].substr(1), got[i]);
      } else {
        ok = want[i] == got[i];
      }
    }
    // The loop notices a path that is too short; this comparison refuses one with segments left
    // over, such as /login/x for /login.
    if (ok && want.size() == got.size()) {
      found.push_back(std::move(m));
    }
  }
  return found;
}

// Whether `path` walks the segments of some route of `method` up to a parameter segment that
// more of the route follows (/api/channel/5 for /api/channel/:id/test).
bool endsInsideRouteAtParameter(std::string_view method, std::string_view path) {
  auto got = segments(path);
  for (const auto& route : kRoutes) {
    if (route.method != method) {
      continue;
    }
    auto want = segments(route.pattern);
    // The route must be longer than the path and have a parameter where the path ends. For
    // /api/channel/5 that is 3 segments against 4, with ":id" at index 2. split gives at least one
    // part, so the index cannot wrap.
    if (want.size() <= got.size() || !want[got.size() - 1].starts_with(':')) {
      continue;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < got.size(); ++i) {
      ok = !want[i].starts_with('*') && (want[i].starts_with(':') || want[i] == got[i]);
    }
    if (ok) {
      return true;
    }
  }
  return false;
}

bool cleanPath(std::string_view path) {
  auto parts = segments(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Just the last segment may be empty, which lets a trailing slash through but no doubled slash
    // inside the path.
    if ((parts[i].empty() && !last) || parts[i] == "." || parts[i] == "..") {
      return false;
    }
  }
  return true;
}

Finding checkStaticName(std::string_view name) {
  auto parts = split(name, '/');
  // States the naming rule afresh: valid UTF-8, and either "." for the root or segments none of
  // which is empty, "." or "..". The empty name is one empty segment and therefore invalid, as are
  // names with a leading or trailing slash.
  bool expected = validUtf8(name) && (name == "." || std::ranges::none_of(parts, [](auto p) {
                                        return p.empty() || p == "." || p == "..";
                                      }));
  if (web::IsValidTreeName(name) != expected) {
    // The wording gives the service's verdict, which is the opposite of the expected one.
    return fmt::format("tree name {} judged {}", show(name), expected ? "invalid" : "valid");
  }
  // An invalid name must find nothing, and a hit must carry the very name asked for. A valid name
  // that is not in the tree is no finding.
  const auto* entry = staticTree().Lookup(name);
  if (entry && (!expected || entry->name != name)) {
    return "the tree found " + show(name);
  }
  return {};
}

}  // namespace

// Reads two control bytes, then an optional prefix up to a newline, then the path. Static names
// are checked first; then the router's match and parameters are compared with matchesOf; and where
// nothing matches, the trailing-slash redirect is judged, from the decision to the Location text.
Finding Router(std::string_view data) {
  static constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST",  "PUT",
                                                  "DELETE", "OPTIONS", "PATCH", "CONNECT"};
  if (data.size() < 2) {
    return {};
  }
  std::string_view method = kMethods[static_cast<unsigned char>(data[0]) % 8];
  bool withPrefix = data[1] & 1;
  data.remove_prefix(2);
  std::optional<std::string_view> prefix;
  if (withPrefix) {
    std::size_t newline = data.find('\n');
    prefix = data.substr(0, newline);
    // Without a newline the prefix takes the whole input and the path becomes "/".
    data = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
  }
  std::string path = data.starts_with('/') ? std::string(data) : "/" + std::string(data);

  // Tests the raw text, before a "/" is added, so tree names are exercised whether or not a route
  // matches.
  if (auto finding = checkStaticName(data)) {
    return finding;
  }

  const web::Router& router = routeTable();
  web::RouteParams params;
  auto found = router.Find(method, path, params);
  auto expected = matchesOf(method, path);
  // The comparisons below look at expected[0] alone, which is sound once more than one match has
  // been ruled out.
  if (expected.size() > 1) {
    return "the route table is ambiguous for " + show(path);
  }
  if (found.has_value() != !expected.empty() || (found && *found != expected[0].route)) {
    return fmt::format("{} {} matched {} instead of {}", method, show(path),
                       found ? std::to_string(*found) : "nothing",
                       expected.empty() ? "nothing" : std::to_string(expected[0].route));
  }
  if (found) {
    // Equal counts come first because the loop uses one index for both lists; order matters as
    // well as names and values.
    if (params.size() != expected[0].params.size()) {
      return "parameter count for " + show(path);
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params.Name(i) != expected[0].params[i].first ||
          params.Value(i) != expected[0].params[i].second) {
        return fmt::format("parameter {} of {}", params.Name(i), show(path));
      }
    }
    if (kRoutes[*found].pattern == "/static/*filepath") {
      std::string_view filepath = params.Get("filepath");
      // Tree names have no leading slash and call the root ".", so "/" becomes "." and
      // "/css/a.css" becomes "css/a.css".
      return checkStaticName(filepath == "/" ? std::string_view(".") : filepath.substr(1));
    }
    return {};
  }

  // Removing the slash from "/" would leave an empty path, so the root takes no part in the
  // redirect check.
  if (path.size() < 2) {
    return {};
  }
  std::string toggled = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
  bool recommends = router.RecommendsTrailingSlash(method, path);
  bool toggledMatches = !matchesOf(method, toggled).empty();
  // Covers redirects to a path that is itself no route: GET /api/channel/5/ toggles to
  // /api/channel/5, where a route continues with /test. For /login/, the plain case,
  // toggledMatches is true instead.
  bool parameterPrefix = path.ends_with('/') && endsInsideRouteAtParameter(method, toggled);
  if (recommends != (toggledMatches || parameterPrefix)) {
    return fmt::format("{} {}: trailing-slash redirect {}", method, show(path),
                       recommends ? "recommended for nothing" : "missed");
  }
  if (!recommends) {
    return {};
  }

  std::string target = web::TrailingSlashTarget(path, prefix);
  // Relative only after a relative forwarded prefix, and never to another host or scheme.
  bool relative = !target.starts_with('/');
  // Two leading slashes would make the browser read a host name, and a colon before the first
  // slash of a relative target would make it read a scheme.
  if (target.starts_with("//") || (relative && !prefix) ||
      (relative && target.substr(0, target.find('/')).find(':') != std::string::npos)) {
    return "a redirect that may leave the site: " + show(target);
  }
  if (!cleanPath(relative ? "/" + target : target)) {
    return "a redirect to an unclean path: " + show(target);
  }
  // For a clean path without a prefix the target is fully known: the same path with its last slash
  // toggled.
  if (!prefix && cleanPath(path) && target != toggled) {
    return fmt::format("redirect of {} to {}", show(path), show(target));
  }
  std::string location = web::EscapePath(target);
  bool plainAscii = std::ranges::all_of(location, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
  if (!plainAscii) {
    return "a Location with raw bytes: " + show(location);
  }
  // Decoding must restore the target exactly, so the escaping may neither lose a byte nor leave a
  // percent sign that reads as an escape.
  if (web::PercentDecodePath(location) != target) {
    return "a Location that reads back changed";
  }
  return {};
}

// ---- Upstream answers
// ----------------------------------------------------------------------------

namespace {

// Every number inside `value` printed alone must read back as the same double, in the form
// the printer promises.
Finding checkNumbers(const json::Value& value) {
  if (const double* d = value.As<double>()) {
    std::string printed = json::Print(*value.As<double>());
    double back = 0;
    // The whole text has to be consumed, so trailing characters count as a failure. The sign is
    // compared apart because -0 equals 0, and a printer that dropped the minus would pass
    // otherwise.
    auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), back);
    if (ec != std::errc() || end != printed.data() + printed.size() || back != *d ||
        std::signbit(back) != std::signbit(*d)) {
      return fmt::format("{} prints as {}, which does not read back", *d, printed);
    }
    double magnitude = std::fabs(*d);
    bool exponentForm = printed.find('e') != std::string::npos;
    // Exponent form is due below 1e-4 and from 1e6 up, but not for zero: 1234567 needs an "e",
    // 250000 must not have one, and 0.00005 needs one again.
    bool wantExponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e6);
    // Near the two limits rounding to the shortest form may tip either way.
    bool nearLimit =
        std::fabs(magnitude / 1e-4 - 1) < 1e-9 || std::fabs(magnitude / 1e6 - 1) < 1e-9;
    if (exponentForm != wantExponent && !nearLimit) {
      return fmt::format("{} printed as {}", *d, printed);
    }
    return {};
  }
  // Descends into arrays and objects and stops at the first finding; text, booleans and null hold
  // no number and fall through to the empty result.
  if (const auto* a = value.As<json::Array>()) {
    for (const auto& item : *a) {
      if (auto finding = checkNumbers(item)) {
        return finding;
      }
    }
  }
  if (const auto* o = value.As<json::Object>()) {
    for (const auto& [name, item] : *o) {
      if (auto finding = checkNumbers(item)) {
        return finding;
      }
    }
  }
  return {};
}

}  // namespace

// Plays an upstream answer with a chosen status and body through ClassifyAnswer. For other
// statuses than 200 it checks how the body is quoted; for 200 it checks the decoder against Boost,
// then the message drawn from the decoded object, and last the printer.
Finding Upstream(std::string_view data) {
  // The first byte picks the status: mostly 200, sometimes another.
  static constexpr int kOther[] = {100, 201, 204, 301, 400, 401, 404, 429, 500, 502, 503, 999};
  if (data.empty()) {
    return {};
  }
  auto pick = static_cast<unsigned char>(data[0]);
  // The bytes 0xF4 to 0xFF are twelve values for the twelve entries of kOther, so the index stays
  // between 0 and 11; 0xF6 gives index 2, status 204. Adding an entry means lowering 0xF4.
  int status = pick < 0xF4 ? 200 : kOther[pick - 0xF4];
  std::string_view body = data.substr(1);

  probe::ProbeOutcome outcome = probe::ClassifyAnswer(status, body, body.size());
  // A success has no message and a failure must have one; the unequal test is true exactly when
  // this is broken.
  if (outcome.success != outcome.message.empty()) {
    return "success and message disagree";
  }
  if (status != 200) {
    std::string head = fmt::format("API 返回错误 (状态码: {}): ", status);
    constexpr std::size_t kLimit = probe::kQuotedBodyLimit;
    // A body of exactly kLimit bytes still counts as short and is quoted without the size note.
    if (body.size() <= kLimit) {
      if (outcome.success || outcome.message != head + std::string(body)) {
        return "a short non-200 answer is not quoted whole";
      }
      return {};
    }
    // A long one: its start, cut within the limit but no more than a character short of it,
    // then its whole size.
    std::string marker = fmt::format("…(共 {} 字节)", body.size());
    std::string_view message = outcome.message;
    // The size test keeps the beginning and the end from overlapping, and keeps the subtraction
    // below from wrapping.
    if (outcome.success || !message.starts_with(head) || !message.ends_with(marker) ||
        message.size() < head.size() + marker.size()) {
      return "a long non-200 answer lacks its status or its size";
    }
    std::string_view kept =
        message.substr(head.size(), message.size() - head.size() - marker.size());
    // A UTF-8 character has at most four bytes, so backing off to a boundary costs at most three:
    // kLimit - 3 to kLimit bytes may be kept, and kLimit - 4 is a finding.
    if (!body.starts_with(kept) || kept.size() > kLimit || kept.size() + 4 <= kLimit) {
      return "a long non-200 answer is cut in the wrong place";
    }
    // A clean cut is required only if the body was valid to begin with; in an invalid one there
    // may be no boundary to respect.
    if (IsValidUtf8(body) && !IsValidUtf8(kept)) {
      return "a long non-200 answer is cut inside a character";
    }
    return {};
  }

  auto decoded = json::DecodeObject(body);
  boost::json::error_code ec;
  // Unlike boostFirstValue, this parse refuses text after the value. On an error it returns null,
  // so the error code has to be looked at before theirs means anything.
  auto theirs = boost::json::parse(body, ec, {}, boostOptions(100000));
  if (!decoded) {
    constexpr std::string_view kPrefix = "解析响应失败: ";
    // The message needs a cause after the prefix; the prefix alone is a finding too.
    if (!outcome.message.starts_with(kPrefix) || outcome.message.size() == kPrefix.size()) {
      return "an undecodable answer gives " + outcome.message;
    }
    // What Boost reads as an object or null within the depth limit, the decoder reads as well,
    // unless a number is too large for a double.
    if (!ec && (theirs.is_object() || theirs.is_null()) && !textHoldsInfinity(body)) {
      boost::json::error_code shallow;
      // A second parse with depth 900 separates the reasons for a refusal: a body that passes at
      // 100000 but fails here is nested so deeply that the decoder may refuse it.
      boost::json::parse(body, shallow, {}, boostOptions(900));
      if (!shallow) {
        return fmt::format("refused ({}): {}", decoded.error().text, show(body));
      }
    }
    return {};
  }
  if (ec && !boostCannotRead(body, ec)) {
    return fmt::format("decoded what Boost refuses ({}): {}", ec.message(), show(body));
  }
  if (!ec) {
    // A number beyond the range of a double must make the decoder refuse the body, even if a later
    // member of the same name hides it.
    if (textHoldsInfinity(body)) {
      return "decoded a number too large for a double: " + show(body);
    }
    // The decoder takes objects and null only.
    if (theirs.is_null() ? !decoded->empty() : !theirs.is_object()) {
      return "decoded something that is neither an object nor null: " + show(body);
    }
    if (theirs.is_object()) {
      // "$" names the root in the path that difference() builds.
      if (auto d = difference(json::Value(*decoded), theirs, "$"); !d.empty()) {
        return "decoded differently at " + d + " for " + show(body);
      }
    }
  }

  // The presence of "choices" alone decides for success, whatever its value and even beside an
  // "error"; the error is looked at only without it.
  bool hasChoices = decoded->contains("choices");
  auto error = decoded->find("error");
  if (hasChoices) {
    if (!outcome.success) {
      return "an answer with choices failed: " + outcome.message;
    }
  } else if (error != decoded->end()) {
    // The error member is quoted as the printer writes it, whether it is text, an object or
    // something else.
    if (outcome.success || outcome.message != "API 错误: " + json::Print(error->second)) {
      return "an answer with an error gives " + outcome.message;
    }
  } else if (outcome.success || outcome.message != "响应格式异常") {
    return "an answer with neither gives " + outcome.message;
  }

  // The printer: the same text every time, and the same text for the value written out and
  // decoded again.
  json::Value whole(*decoded);
  std::string printed = json::Print(whole);
  if (printed != json::Print(whole)) {
    return "the printer is not repeatable";
  }
  // Encode writes JSON that DecodeObject can read, while Print gives the text for messages.
  // Comparing the printed texts before and after shows whether the trip changed the value.
  auto again = json::DecodeObject(json::Encode(whole));
  if (!again) {
    return "the decoder refuses what the writer wrote: " + again.error().text;
  }
  if (json::Print(json::Value(*again)) != printed) {
    return "printing changed after a round trip";
  }
  // Runs last, on a value already known to print the same each time.
  return checkNumbers(whole);
}

// The table is static, so the span stays valid for the whole run. A name also picks the target in
// the fuzzing program and names its corpus folder, where the corpus test expects at least one
// saved input.
std::span<const Target> Targets() {
  static constexpr Target kTargets[] = {
      {"cookie", &Cookie},
      {"bind", &Bind},
      {"router", &Router},
      {"upstream", &Upstream},
  };
  return kTargets;
}

}  // namespace fuzz
