#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace tessavi::session {

// A session value: `user_id` and `role` are integers, `username` is text.
using Value = std::variant<std::int64_t, std::string>;
using Values = std::map<std::string, Value, std::less<>>;

// Whole seconds since 1970-01-01 UTC; tests put in a clock of their own.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemClock();

// What tells one signed value from every other: when it was signed (seconds since 1970) and the
// first 16 bytes of its MAC.
struct Signature {
  std::int64_t issued = 0;
  std::string id;
};

// Signs and checks cookie values. A value is URL-safe base64 (padded) of
// "<timestamp>|<payload>|<32 MAC bytes>", where the payload is URL-safe base64 of the values as
// compact JSON and the MAC is HMAC-SHA256, keyed with the secret's bytes, over
// "<cookie name>|<timestamp>|<payload>". Error texts start with "cookiecodec: ".
class CookieCodec {
 public:
  static constexpr std::size_t kMaxLength = 4096;   // characters of an encoded value
  static constexpr std::int64_t kMaxAge = 2592000;  // seconds: 30 days

  explicit CookieCodec(std::string key, Clock clock = SystemClock);

  // The signed value for `name`, or "cookiecodec: the value is too long" beyond kMaxLength.
  Result<std::string> Encode(std::string_view name, const Values& values) const;

  // Checks and reads a value, in this order: length, base64, shape, MAC (constant time), the
  // timestamp (a signed decimal integer, at most kMaxAge seconds old; the future is fine), then
  // the payload. The first failure gives its reason, e.g. "cookiecodec: the value is not valid".
  // When it passes and `signature` is given, that receives the value's signature.
  Result<Values> Decode(std::string_view name, std::string_view value,
                        Signature* signature = nullptr) const;

  // A keyed tag of `data`: URL-safe base64 of the first 16 bytes of HMAC-SHA256, keyed like the
  // cookies, over "<purpose>|<data>". Every instance with the same key makes the same tag.
  std::string Tag(std::string_view purpose, std::string_view data) const;

  std::int64_t Now() const { return clock_(); }

  // URL-safe base64 with padding, as the values use it.
  static std::string Base64(std::string_view bytes);

 private:
  std::string mac(std::string_view name, std::string_view signedPart) const;

  std::string key_;
  Clock clock_;
};

}  // namespace tessavi::session
