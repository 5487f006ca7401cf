/*
 * Turns text into the escaped forms that HTML, URLs, headers and quoted strings need, and decodes
 * percent-encoded input. Two shared workers carry much of it: percentDecode serves paths and query
 * parts, which differ only in how "+" is read, and appendHtmlEscaped serves both HTML forms, which
 * differ in "+" and NUL. The URL encoders work byte by byte, so a multi-byte character gives one
 * escape per byte, while AppendQuoted decodes UTF-8 and judges whole characters. No function keeps
 * state between calls.
 */
#include "web/text.h"

#include <cstdint>

#include "common/utf8.h"

namespace tessavi::web {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Returns -1 for anything but a hex digit, so callers test the sign before computing with the
// result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Fails as a whole: one bad escape discards the output gathered so far. Decoded bytes are not
// checked, so "%00" yields a NUL and the result need not be valid UTF-8.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": "%4" is refused because 0 + 2 >= 2, while "%41" has
      // size 3 and goes on.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // "%2F" gives 2 * 16 + 15 = 47, a "/".
      out += static_cast<char>(hi * 16 + lo);
      // Steps over both digits, so output is never decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Printable as the log shows it: ASCII graphic characters and blank, and every other assigned
// character except control, format, separator, private-use and non-character code points.
bool isPrintable(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r <= 0xA0 || r == 0xAD) {
    return false;
  }
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {
    return false;
  }
  // The mask ignores the plane and the lowest bit, so the last test catches the final two code
  // points of every plane, such as U+1FFFF.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) {
    return false;
  }
  return true;
}

// & < > " ' as character references; in page text also "+" and NUL.
void appendHtmlEscaped(std::string& out, std::string_view s, bool pageText) {
  // A single pass never touches the references it has just written, but input that is already
  // escaped is escaped again: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += pageText ? "&#43;" : "+";
        break;
      case '\0':
        if (pageText) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s, false);
  return out;
}

void AppendTemplateText(std::string& out, std::string_view s) {
  appendHtmlEscaped(out, s, true);
}

std::optional<std::string> PercentDecodePath(std::string_view s) {
  return percentDecode(s, false);
}

std::optional<std::string> DecodeQueryComponent(std::string_view s) {
  return percentDecode(s, true);
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and c >>
    // 4 would index outside the digit table.
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // "%" is not among the kept characters and becomes "%25", so a path must be passed in
    // unescaped form.
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string HexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // "%" and blank pass through here, so escapes already present survive; the two bytes of "é"
    // become "%c3%a9".
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;  // set by DecodeUtf8 whenever it returns more than 0
    std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
      // Moves on by one byte only, so that a valid character right after the bad byte is still
      // recognised.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          int digits;
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
          for (int d = digits - 1; d >= 0; --d) {
            out += kLowerHex[(r >> (4 * d)) & 15];
          }
        }
      }
    }
    i += n;
  }
  out += '"';
}

}  // namespace tessavi::web
