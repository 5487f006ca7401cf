/*
 * Encodes a Value tree as JSON by recursion: Append picks the Appender overload for the held
 * alternative, and arrays and objects call Append for their children on the same string. Raw text
 * goes in unparsed, so whoever makes a Raw must supply valid JSON.
 */
#include "json/value.h"

#include "json/writer.h"

namespace tessavi::json {

namespace {

// A kind added to Value::Variant needs an overload here, because std::visit must be able to call
// this for every alternative.
struct Appender {
  std::string& out;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { AppendInt(out, i); }
  void operator()(double d) const { AppendDouble(out, d); }
  void operator()(const std::string& s) const { AppendString(out, s); }
  void operator()(const Raw& r) const { out += r.text; }
  void operator()(const Array& a) const {
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) {
        out += ',';
      }
      Append(out, a[i]);
    }
    out += ']';
  }
  void operator()(const Object& o) const {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : o) {
      if (!first) {
        out += ',';
      }
      first = false;
      AppendString(out, name);
      out += ':';
      Append(out, value);
    }
    out += '}';
  }
};

}  // namespace

void Append(std::string& out, const Value& value) {
  std::visit(Appender{out}, value.Get());
}

std::string Encode(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace tessavi::json
