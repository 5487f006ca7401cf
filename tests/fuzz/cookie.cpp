// The fuzz check of the session cookie (targets.h).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "reference.h"
#include "session/codec.h"
#include "session/session.h"
#include "targets.h"
using namespace tessavi;

namespace fuzz {

namespace {

// The cookie name that the checks sign and look up; values are also tried under "other_session",
// where they must be refused.
constexpr std::string_view kCookieName = "channel_session";
constexpr std::int64_t kNow = 1'700'000'000;

// Keeps one codec per clock value in a map that lives as long as the process. Map nodes stay in
// place when others are added, so encodeValues may go on using its reference after asking for
// codecs at later times. The clock given to the codec returns the fixed now, which makes results
// independent of the real time.
const session::CookieCodec& codecAt(std::int64_t now) {
  static std::map<std::int64_t, session::CookieCodec> codecs;
  auto found = codecs.find(now);
  if (found == codecs.end()) {
    found = codecs.emplace(now, session::CookieCodec("fuzz-secret", [now] { return now; })).first;
  }
  return found->second;
}

// Accepts printable ASCII without the double quote, the semicolon and the backslash; space and
// comma pass, DEL (0x7f) does not.
bool cookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Returns an empty Finding when the error is one the codec is expected to give, so a non-empty
// result means a broken property. Reasons ending in ": " are matched as prefixes, since a varying
// cause follows them; the others must match to the last character.
Finding knownReason(const Error& error, std::string_view input) {
  static constexpr std::string_view kReasons[] = {
      "the value is too long",  "base64 decode failed - caused by: ",
      "the value is not valid", "invalid timestamp",
      "expired timestamp",      "error - caused by: "};
  std::string_view text = error.text;
  if (text.starts_with("cookiecodec: ")) {
    // 13 is the length of "cookiecodec: ", trailing space included; the two must change together.
    text.remove_prefix(13);
    for (std::string_view reason : kReasons) {
      if (reason.ends_with(": ") ? text.starts_with(reason) : text == reason) {
        return {};
      }
    }
  }
  return fmt::format("unknown decoding failure \"{}\" for {}", error.text, Show(input));
}

// The session that `values` becomes once written and read back: names and texts with invalid
// UTF-8 replaced, so two names may become one (the later one wins).
session::Values afterRoundTrip(const session::Values& values) {
  session::Values out;
  for (const auto& [name, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out[ReplaceInvalidUtf8(name)] = ReplaceInvalidUtf8(*text);
    } else {
      out[ReplaceInvalidUtf8(name)] = value;
    }
  }
  return out;
}

Finding decodeValue(std::string_view value) {
  const auto& codec = codecAt(kNow);
  auto decoded = codec.Decode(kCookieName, value);
  if (!decoded) {
    if (auto finding = knownReason(decoded.error(), value)) {
      return finding;
    }
    // Length has to be the reason given for a value past the limit, whatever else is wrong with
    // it, so another known reason is still a finding here.
    if (value.size() > session::CookieCodec::kMaxLength &&
        decoded.error().text != "cookiecodec: the value is too long") {
      return "an over-long value was not refused for its length: " + Show(value);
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
  // Compares the sessions and not the two texts, because the new text is signed at kNow while the
  // input may carry another time.
  auto again = codec.Decode(kCookieName, *encoded);
  if (!again || *again != *decoded) {
    return "a decoded session does not survive encoding again";
  }
  return {};
}

Finding encodeValues(std::string_view data) {
  // NUL-separated fields: name, value, name, value... A value "i" + 8 bytes is an integer.
  session::Values values;
  auto fields = Split(data, '\0');
  // Takes the fields in pairs and drops a last name without a value: the fields a, b, c give a=b
  // alone. Empty data splits into one empty field and so gives an empty session.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view v = fields[i + 1];
    if (v.size() == 9 && v[0] == 'i') {
      std::int64_t number;
      std::memcpy(&number, v.data() + 1, sizeof number);
      values.insert_or_assign(std::string(fields[i]), number);
    } else {
      values.insert_or_assign(std::string(fields[i]), std::string(v));
    }
  }
  // The same session is signed at an ordinary time, at zero, before the epoch and at the largest
  // time an int64 holds.
  for (std::int64_t signedAt : {kNow, std::int64_t{0}, std::int64_t{-1}, INT64_MAX}) {
    const auto& codec = codecAt(signedAt);
    auto encoded = codec.Encode(kCookieName, values);
    if (!encoded) {
      if (encoded.error().text != "cookiecodec: the value is too long") {
        return "encoding failed: " + encoded.error().text;
      }
      continue;
    }
    if (encoded->size() > session::CookieCodec::kMaxLength) {
      return "an over-long value was written";
    }
    if (!std::ranges::all_of(*encoded, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
        })) {
      return "a written value leaves the URL-safe base64 alphabet: " + Show(*encoded);
    }
    auto decoded = codec.Decode(kCookieName, *encoded);
    if (!decoded) {
      return fmt::format("a written value does not read back: {}", decoded.error().text);
    }
    if (*decoded != afterRoundTrip(values)) {
      return "a written session reads back changed";
    }
    if (codec.Decode("other_session", *encoded)) {
      return "a value passed under another cookie name";
    }
    // Thirty days old still passes; a second more does not.
    if (signedAt <= INT64_MAX - session::CookieCodec::kMaxAge - 1) {
      // The guard leaves room for limit + 1, so neither sum can overflow; INT64_MAX fails it and
      // skips the age check. With signedAt 0 the value must pass at kMaxAge and fail at kMaxAge +
      // 1.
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
  for (std::string_view line : Split(data, '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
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
      return "a cookie value with bytes a cookie may not hold: " + Show(*found);
    }
    bool inACookieHeader = std::ranges::any_of(headers, [&](const auto& h) {
      return EqualsIgnoringAsciiCase(h.first, "Cookie") &&
             h.second.find(*found) != std::string::npos;
    });
    if (!inACookieHeader) {
      return "the value found is in no Cookie header: " + Show(*found);
    }
    if (auto finding = decodeValue(*found)) {
      return finding;
    }
  }
  // A plain first Cookie header that names the cookie wins over whatever follows.
  headers.emplace(headers.begin(), "cookie", "a=1; channel_session=first-value; b=2");
  // Put at the front, this header must win even if the input has Cookie lines of its own. Its
  // lower-case name requires the lookup to ignore case, and the pairs around the cookie require it
  // to pick out just the one value.
  if (session::FindCookie(headers, kCookieName) != "first-value") {
    return "the first cookie lost";
  }
  return {};
}

}  // namespace

// The first byte picks the check and the rest is its input: 'a' is 97, 97 % 3 is 1, so
// encodeValues runs. The cast to unsigned char keeps the remainder within 0 to 2 where char is
// signed.
Finding Cookie(std::string_view data) {
  if (data.empty()) {
    return {};
  }
  char mode = data[0];
  data.remove_prefix(1);
  switch (static_cast<unsigned char>(mode) % 3) {
    case 0:
      return decodeValue(data);
    case 1:
      return encodeValues(data);
    default:
      return findInHeaders(data);
  }
}

}  // namespace fuzz
