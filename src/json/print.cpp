/*
 * Renders a Value tree as plain text by recursion. AppendPrinted visits the held alternative with
 * a Printer, and the array and object cases call AppendPrinted for their children. One output
 * string is passed all the way down, so nothing is built separately and joined later.
 */
#include "json/print.h"

#include <charconv>
#include <cstdint>

namespace tessavi::json {

namespace {

void appendNumber(std::string& out, double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr);
  int exponent = 0;
  // An infinity or NaN has no 'e': npos + 1 wraps to 0, from_chars fails on the whole text and
  // exponent stays 0, so the fixed form writes inf or nan.
  std::string_view digits = text.substr(text.find('e') + 1);
  // from_chars takes a minus sign but no plus, so "+06" must become "06" first.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;
    return;
  }
  // Here the fixed form has at most 6 digits before the point and 4 + 17 after it.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

struct Printer {
  std::string& out;

  void operator()(std::nullptr_t) const { out += "<nil>"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  // Integers beyond 2^53 can round here: 9007199254740993 prints as 9.007199254740992e+15.
  void operator()(std::int64_t i) const { appendNumber(out, static_cast<double>(i)); }
  void operator()(double d) const { appendNumber(out, d); }
  void operator()(const std::string& s) const { out += s; }
  void operator()(const Raw& r) const { out += r.text; }
  void operator()(const Array& a) const {
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) {
        out += ' ';
      }
      AppendPrinted(out, a[i]);
    }
    out += ']';
  }
  void operator()(const Object& o) const {
    out += "map[";
    bool first = true;
    for (const auto& [name, value] : o) {
      if (!first) {
        out += ' ';
      }
      first = false;
      out += name;
      out += ':';
      AppendPrinted(out, value);
    }
    out += ']';
  }
};

}  // namespace

void AppendPrinted(std::string& out, const Value& value) {
  std::visit(Printer{out}, value.Get());
}

std::string Print(const Value& value) {
  std::string out;
  AppendPrinted(out, value);
  return out;
}

}  // namespace tessavi::json
