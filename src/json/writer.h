#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Compact JSON text as the service writes it: no white space, no trailing line break, strings
// with the HTML-safe escapes. Everything appends to one std::string.
namespace tessavi::json {

// Appends `text` as a quoted JSON string. Escapes " \ and control characters (\b \f \n \r \t,
// others as \u00xx), < > & as \u003c \u003e \u0026 and U+2028/U+2029; each byte that is not
// part of valid UTF-8 becomes \ufffd; everything else, DEL included, is copied as it stands.
void AppendString(std::string& out, std::string_view text);

void AppendInt(std::string& out, std::int64_t value);

// The shortest decimal form that reads back as the same double, plain (1.234, 0.05, 0), in
// exponent form only below 1e-6 and from 1e21 ("1e-07", "1e+21"). JSON has no form for NaN and
// the infinities: they are written as null.
void AppendDouble(std::string& out, double value);

// Writes one JSON text member by member, placing the commas itself. Records with a fixed member
// order (a channel) write themselves with it:
//   json::Writer w(out);
//   w.BeginObject().Key("id").Int(7).Key("name").String(name).EndObject();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The member name; the next call writes its value.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // An already-encoded JSON value, copied as it stands.
  Writer& Raw(std::string_view fragment);

  std::string& Out() { return out_; }

 private:
  void beforeValue();

  std::string& out_;
  bool needComma_ = false;
};

}  // namespace tessavi::json
