// The reference the fuzz checks hold the service to: plain re-statements of UTF-8 and ASCII
// rules, and Boost.JSON as a second JSON reader.
#include "reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <cmath>
#include <cstdint>
#include <string>

#include "json/value.h"

using namespace tessavi;

namespace fuzz {

// ---- Helpers shared by the targets ----------------------------------------------------------

// The input as printable text for a finding (at most 300 bytes shown).
std::string Show(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 300; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (bytes.size() > 300) {
    out += fmt::format("... ({} bytes)", bytes.size());
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0. Written apart from the service's own check
// on purpose: it is the reference the service is held to.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (lead < 0x80) {
    return 1;
  }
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
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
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
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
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

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(at + 1);
  }
}

// ---- A second JSON reader (Boost.JSON) to hold the service's parser to -----------------------

boost::json::parse_options BoostOptions(std::size_t maxDepth) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// The first JSON value of `text`, read as the request-body binding reads it.
std::optional<boost::json::value> BoostFirstValue(std::string_view text, std::size_t maxDepth,
                                                  boost::json::error_code& ec) {
  boost::json::stream_parser parser({}, BoostOptions(maxDepth));
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) {
    parser.finish(ec);  // a bare number ends only with the input
  }
  if (ec || !parser.done()) {
    return std::nullopt;
  }
  return parser.release();
}

// Whether Boost refused `text` where the service's parser rightly reads it: a \u escape of a
// lone UTF-16 surrogate (read as U+FFFD), or an exponent too large for Boost 1.81 to hold
// (0.5e-99999999999 is 0).
bool BoostCannotRead(std::string_view text, const boost::json::error_code& ec) {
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

namespace {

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
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool infinity = false;
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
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
    infinity = infinity || std::isinf(d);
    return true;
  }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

}  // namespace

// Whether the text holds a number too large for a double anywhere, also in a member that a later
// one of the same name replaced (which Boost's object no longer holds).
bool TextHoldsInfinity(std::string_view text) {
  boost::json::basic_parser<InfinityFinder> parser(BoostOptions(100000));
  boost::json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().infinity;
}

namespace {

// Two doubles read from the same decimal text by two parsers: Boost 1.81 rounds some decimals
// one unit in the last place differently, so a few units of difference are allowed.
bool closeEnough(double a, double b) {
  if (a == b) {
    return true;
  }
  for (int step = 0; step < 4; ++step) {
    a = std::nextafter(a, b);
    if (a == b) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Where `ours` (the service's reading) differs from `theirs` (Boost's), or "".
std::string Difference(const json::Value& ours, const boost::json::value& theirs,
                       const std::string& at) {
  switch (theirs.kind()) {
    case boost::json::kind::null:
      return ours.Is<std::nullptr_t>() ? "" : at + ": null expected";
    case boost::json::kind::bool_:
      return ours.Is<bool>() && *ours.As<bool>() == theirs.get_bool() ? "" : at + ": boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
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
      if (!s || *s != ReplaceInvalidUtf8(raw)) {
        return at + ": string " + Show(raw);
      }
      return "";
    }
    case boost::json::kind::array: {
      const json::Array* a = ours.As<json::Array>();
      const auto& array = theirs.get_array();
      if (!a || a->size() != array.size()) {
        return at + ": array length";
      }
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto d = Difference((*a)[i], array[i], fmt::format("{}[{}]", at, i)); !d.empty()) {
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
        expected[ReplaceInvalidUtf8(member.key())].push_back(&member.value());
      }
      if (expected.size() != o->size()) {
        return at + ": member count";
      }
      for (const auto& [name, candidates] : expected) {
        auto found = o->find(name);
        if (found == o->end()) {
          return at + ": member " + Show(name) + " missing";
        }
        std::string d;
        for (const boost::json::value* value : candidates) {
          d = Difference(found->second, *value, at + "." + name);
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

}  // namespace fuzz
