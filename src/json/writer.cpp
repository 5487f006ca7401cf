#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace tessavi::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each byte: 0 = copied as it is, 1 = ASCII that needs an escape, 2 = start of a multi-byte
// sequence (or an invalid byte) that goes through the UTF-8 check.
constexpr std::array<unsigned char, 256> makeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = 1;
  }
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) {
    t[c] = 2;
  }
  return t;
}
constexpr auto kByteClass = makeByteClasses();

// True when none of the 8 bytes of `w` needs attention: no byte from 0x80, below 0x20, or one of
// " \ < > &. (Zero-byte tests on the whole word; exact for "any byte", which is all we ask.)
bool allPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto hasByte = [&](unsigned char c) { return hasZeroByte(w ^ (kOnes * c)); };
  std::uint64_t flagged = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | hasByte('"') |
                          hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&');
  return flagged == 0;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, sizeof buf);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t runStart = 0;  // start of the bytes copied unchanged but not yet appended
  auto flush = [&] { out.append(data + runStart, i - runStart); };
  while (i < n) {
    // Eight bytes at a time through plain text.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (!allPlain(w)) {
        break;
      }
      i += 8;
    }
    if (i >= n) {
      break;
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char kind = kByteClass[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      flush();
      appendEscapedAscii(out, c);
      runStart = ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      runStart = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

void AppendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  double a = std::fabs(value);
  auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                    : std::chars_format::fixed;
  // The fixed form of a value below 1e21 needs at most 22 digits, a sign, a point and 17 digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, format);
  out.append(buf, r.ptr);
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  AppendInt(out_, value);
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view fragment) {
  beforeValue();
  out_ += fragment;
  return *this;
}

void Writer::beforeValue() {
  if (needComma_) {
    out_ += ',';
  }
  needComma_ = true;
}

}  // namespace tessavi::json
