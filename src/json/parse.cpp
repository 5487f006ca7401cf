/*
 * Turns JSON text into Value trees in one forward pass, with a single position that the parsing
 * methods share and move. ParseValue picks a method by the first non-blank byte, and objects and
 * arrays call it again for what they hold. A method that returns false has stored its error, and
 * its callers pass the false straight up, so the first error is the one reported. The entry points
 * run the parser over one value, then call Finish to judge what follows it, and differ in how they
 * treat duplicate names and values that are not objects.
 */
#include "json/parse.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/utf8.h"

namespace tessavi::json {

namespace {

// How a byte is shown in an error text: 'x' for printable ASCII, else its code.
std::string describe(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) {
    return fmt::format("'{}'", static_cast<char>(c));
  }
  // Bytes from 0x80 up are shown singly by their code, as in '\xe4', because one byte of a
  // multi-byte character is not valid text by itself.
  return fmt::format("'\\x{:02x}'", c);
}

// Writes the code point in one to four bytes, the lead byte carrying the top bits and each later
// byte six more: 0x20AC gives E2 82 AC. Surrogates are not checked for here; parseUnicodeEscape
// has already joined or replaced them.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects a value that is neither null nor an object, as ParseObjectMembers has dealt with both
// before it asks; what matches no test is called "object".
const char* kindName(const Value& v) {
  if (v.Is<bool>()) {
    return "boolean";
  }
  if (v.Is<std::int64_t>() || v.Is<double>()) {
    return "number";
  }
  if (v.Is<std::string>()) {
    return "string";
  }
  if (v.Is<Array>()) {
    return "array";
  }
  return "object";
}

// A recursive-descent parser over the whole text; the first error stops it.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  bool ParseValue(Value& out, std::size_t depth) {
    skipSpace();
    if (atEnd()) {
      return unexpectedEnd();
    }
    switch (s_[pos_]) {
      case '{': {
        Object object;
        // The depth grows by one per container, so a top-level object is at level 1, the same
        // level ParseObjectMembers passes when it calls ParseObject directly. insert_or_assign
        // makes the last duplicate win.
        if (!ParseObject(depth + 1, [&](std::string&& name, Value&& v) {
              object.insert_or_assign(std::move(name), std::move(v));
            })) {
          return false;
        }
        out = std::move(object);
        return true;
      }
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!parseString(s)) {
          return false;
        }
        out = std::move(s);
        return true;
      }
      case 't':
        return parseLiteral("true", out, true);
      case 'f':
        return parseLiteral("false", out, false);
      case 'n':
        return parseLiteral("null", out, nullptr);
      default:
        break;
    }
    if (s_[pos_] == '-' || isDigit(s_[pos_])) {
      return parseNumber(out);
    }
    return invalid("looking for beginning of value");
  }

  // Parses an object whose "{" is the next non-blank byte, handing each member to `sink` in the
  // order written.
  template <class Sink>
  bool ParseObject(std::size_t depth, Sink&& sink) {
    // Each level of nesting uses call stack, so the limit keeps deeply nested input from
    // exhausting it. Level 1000 still parses and level 1001 fails.
    if (depth > kMaxDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    skipSpace();
    // Skipped without a test: ParseValue and ParseObjectMembers both look at the brace before they
    // call.
    ++pos_;  // '{'
    skipSpace();
    if (atEnd()) {
      return unexpectedEnd();
    }
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (s_[pos_] != '"') {
        return invalid("looking for beginning of object key string");
      }
      std::string name;
      if (!parseString(name)) {
        return false;
      }
      skipSpace();
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (s_[pos_] != ':') {
        return invalid("after object key");
      }
      ++pos_;
      Value v;
      if (!ParseValue(v, depth)) {
        return false;
      }
      // The sink gets a member as soon as its value is parsed, so it may have received some
      // members before a later error makes the whole parse fail.
      sink(std::move(name), std::move(v));
      skipSpace();
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (s_[pos_] == ',') {
        ++pos_;
        // The loop starts again by demanding a quote, so a trailing comma as in {"a":1,} fails at
        // the closing brace.
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return invalid("after object key:value pair");
    }
  }

  // The next non-blank byte, or -1 at the end.
  int Peek() {
    skipSpace();
    // The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would otherwise look
    // like the -1 that marks the end.
    return atEnd() ? -1 : static_cast<unsigned char>(s_[pos_]);
  }

  // After the top-level value: only white space may follow unless the options say otherwise.
  bool Finish() {
    if (options_.firstValueOnly) {
      return true;
    }
    skipSpace();
    if (!atEnd()) {
      return invalid("after top-level value");
    }
    return true;
  }

  // Meant for after a parsing method or Finish has returned false. It moves the error out, so it
  // should be called once.
  Error TakeError() { return std::move(error_); }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool fail(std::string text) {
    error_ = Error(Errc::kRefused, std::move(text));
    return false;
  }
  bool unexpectedEnd() { return fail("unexpected end of JSON input"); }
  // Quotes the byte at pos_, so callers must have ruled out the end of the text and left pos_ on
  // the offending byte.
  bool invalid(std::string_view context) {
    return fail(fmt::format("invalid character {} {}",
                            describe(static_cast<unsigned char>(s_[pos_])), context));
  }

  template <class T>
  bool parseLiteral(std::string_view word, Value& out, T value) {
    // Compares byte by byte so that the error names the exact mismatch: "trux" reports 'x' while
    // expecting 'e'. What follows a complete word is left to the caller, so in [truex] the array
    // code rejects the 'x'.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (s_[pos_] != word[i]) {
        return invalid(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    out = Value(value);
    return true;
  }

  bool parseArray(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    ++pos_;  // '['
    Array array;
    skipSpace();
    if (atEnd()) {
      return unexpectedEnd();
    }
    if (s_[pos_] == ']') {
      ++pos_;
      out = std::move(array);
      return true;
    }
    for (;;) {
      Value v;
      // An empty array was handled above, so a value is required here; in [1,] the closing bracket
      // is rejected as the beginning of a value.
      if (!ParseValue(v, depth)) {
        return false;
      }
      array.push_back(std::move(v));
      skipSpace();
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = std::move(array);
        return true;
      }
      return invalid("after array element");
    }
  }

  // Four hex digits at s_[pos_], or -1.
  int hex4(std::size_t at) const {
    // Reads from `at` and leaves pos_ alone, which lets parseUnicodeEscape look ahead at a second
    // escape and drop it if it does not fit.
    if (at + 4 > s_.size()) {
      return -1;
    }
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Plain ASCII is copied in whole runs. A quote, a backslash, a control byte or a byte from
      // 0x80 up ends the run and is handled below.
      std::size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (atEnd()) {
        return unexpectedEnd();
      }
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return invalid("in string literal");
      }
      if (c >= 0x80) {
        std::size_t len = Utf8SequenceLength(s_, pos_);
        // A length of zero means no valid sequence starts here. Only one byte is replaced and
        // skipped, so the bytes after it are examined afresh and the loop still advances.
        if (len == 0) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(s_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // A backslash.
      ++pos_;
      if (atEnd()) {
        return unexpectedEnd();
      }
      switch (s_[pos_]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (!parseUnicodeEscape(out)) {
            return false;
          }
          // pos_ is already past the escape; falling through to the increment below would drop the
          // next byte.
          continue;
        }
        default:
          return invalid("in string escape code");
      }
      ++pos_;
    }
  }

  // s_[pos_] is the 'u' of "\u"; leaves pos_ after the escape (or after a surrogate pair).
  bool parseUnicodeEscape(std::string& out) {
    ++pos_;
    // Checks the digits one at a time so that an error points at the bad byte. It also ensures
    // that hex4 below cannot return -1, which the cast would turn into a huge code point.
    for (std::size_t i = 0; i < 4; ++i) {
      if (pos_ + i >= s_.size()) {
        return unexpectedEnd();
      }
      char c = s_[pos_ + i];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) {
        pos_ += i;
        return invalid("in \\u hexadecimal character escape");
      }
    }
    std::uint32_t cp = static_cast<std::uint32_t>(hex4(pos_));
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate followed by an escaped low one makes one character; anything else
      // leaves a lone surrogate, which becomes U+FFFD (the next escape is read on its own).
      if (cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        int low = hex4(pos_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 6;
          // Each surrogate carries ten bits: for D83D DE00, 0x3D << 10 is 0xF400, plus 0x200 and
          // 0x10000 gives 0x1F600. The highest pair gives 0x10FFFF, which fits four bytes.
          appendUtf8(out,
                     0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00));
          return true;
        }
      }
      out += kReplacement;
      return true;
    }
    appendUtf8(out, cp);
    return true;
  }

  bool parseNumber(Value& out) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
    }
    if (atEnd()) {
      return unexpectedEnd();
    }
    // A leading zero ends the integer part, so in [01] the number is 0 and the array code then
    // rejects the '1'.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (!atEnd() && isDigit(s_[pos_])) {
        ++pos_;
      }
    } else {
      return invalid("in numeric literal");
    }
    // Goes by spelling, not value: 1.0 and 1e2 are whole numbers but still come out as doubles.
    bool integer = true;
    if (!atEnd() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (!isDigit(s_[pos_])) {
        return invalid("after decimal point in numeric literal");
      }
      while (!atEnd() && isDigit(s_[pos_])) {
        ++pos_;
      }
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        ++pos_;
      }
      if (atEnd()) {
        return unexpectedEnd();
      }
      if (!isDigit(s_[pos_])) {
        return invalid("in exponent of numeric literal");
      }
      while (!atEnd() && isDigit(s_[pos_])) {
        ++pos_;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = first + text.size();
    // An integer outside the signed 64-bit range is not an error here: 9223372036854775808 falls
    // through and is read as a double.
    if (integer && options_.keepIntegers) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) {
        out = i;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // The text already follows the number grammar, so range is the only way the conversion can
    // fail. from_chars then leaves d unchanged, hence the second reading: 1e-400 becomes 0 and is
    // accepted, while 1e400 becomes an infinity and depends on the options.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small (becomes 0 or a denormal) or too large (an infinity); strtod tells which.
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d) && options_.rejectHugeNumbers) {
        return fail(fmt::format("number {} is out of range", text));
      }
    }
    out = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // A reference, not a copy: the options must outlive the parser, as must the text that s_ views.
  // Both hold because each parser is local to one call.
  const ParseOptions& options_;
  Error error_;
};

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  Value v;
  // Finish runs only when the value parsed, so it cannot overwrite an earlier error.
  if (!p.ParseValue(v, 0) || !p.Finish()) {
    return std::unexpected(p.TakeError());
  }
  return v;
}

Result<Members> ParseObjectMembers(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  Members members;
  Value other;
  // An object goes straight to ParseObject so that its members reach the list with order and
  // duplicates intact; ParseValue would merge them into an Object. Anything else is still parsed
  // in full, to find errors in the text.
  bool isObject = p.Peek() == '{';
  bool ok = isObject ? p.ParseObject(1,
                                     [&](std::string&& name, Value&& v) {
                                       members.emplace_back(std::move(name), std::move(v));
                                     })
                     : p.ParseValue(other, 0);
  if (!ok || !p.Finish()) {
    return std::unexpected(p.TakeError());
  }
  // The kind is judged only now, so "[1,2" reports an unexpected end while "[1,2]" reports that an
  // array cannot be decoded.
  if (isObject || other.Is<std::nullptr_t>()) {
    return members;
  }
  return Fail(fmt::format("cannot decode {} into an object", kindName(other)));
}

Result<Object> DecodeObject(std::string_view body) {
  auto members = ParseObjectMembers(
      body,
      ParseOptions{.firstValueOnly = false, .keepIntegers = false, .rejectHugeNumbers = true});
  if (!members) {
    return std::unexpected(members.error());
  }
  Object object;
  // Members come in the order written, so the last of several with the same name is kept, as in
  // Parse.
  for (auto& [name, value] : *members) {
    object.insert_or_assign(std::move(name), std::move(value));
  }
  return object;
}

}  // namespace tessavi::json
