/*
 * Turns a set of named integers and strings into signed, URL-safe text and back. Encode writes the
 * values as JSON, encodes them in base64, puts the time in front, appends a MAC over name, time
 * and payload, and encodes the whole again. Decode goes the opposite way and checks the MAC before
 * it reads the time or the payload. Tag signs other data with the same key, its purpose taking the
 * place of the name.
 */
#include "session/codec.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "json/parse.h"
#include "json/writer.h"

namespace tessavi::session {

namespace {

constexpr std::string_view kPrefix = "cookiecodec: ";
constexpr std::size_t kSignatureIdBytes = 16;
// A character's position is its 6-bit value: A is 0, - is 62 and _ is 63. The encoder and the
// decoding table both rely on this order.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::unexpected<Error> codecError(std::string_view reason) {
  return Fail(fmt::format("{}{}", kPrefix, reason));
}

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil its
  // neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes remain and are filled up with zero bits. The single byte 0x41 gives the
    // values 16 and 16, so "QQ==".
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) {
      v |= byte(i + 1) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Characters outside the alphabet, = included, map to -1; base64Decode handles padding before it
// looks here.
constexpr std::array<signed char, 256> makeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// URL-safe base64 with padding; the error text says where the input went wrong.
Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) {
    return Fail(fmt::format("length {} is not a multiple of 4", in.size()));
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      // Padding may stand only at the end of the last group, as its fourth character or its third
      // and fourth. "QQ=A" is therefore refused at offset 2.
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        ++padding;
        // The shift keeps the earlier characters in their places: "QQ==" becomes 0x410000, whose
        // top byte is 0x41.
        v <<= 6;
        continue;
      }
      if (kDecode[c] < 0) {
        return Fail(fmt::format("illegal character at offset {}", i + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(kDecode[c]);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (padding < 2) {
      out += static_cast<char>((v >> 8) & 0xFF);
    }
    if (padding < 1) {
      out += static_cast<char>(v & 0xFF);
    }
  }
  return out;
}

// ParseInt-style: an optional sign, then decimal digits only.
std::optional<std::int64_t> parseTimestamp(std::string_view s) {
  // from_chars reads a minus sign but no plus, so the plus is removed here; "+-5" is then refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking the end pointer rejects trailing text such as "12x"; a number too large for 64 bits
  // sets `ec`.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::string serialize(const Values& values) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, value] : values) {
    w.Key(key);
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(value));
    }
  }
  w.EndObject();
  return out;
}

Result<Values> deserialize(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto* object = parsed->As<json::Object>();
  if (!object) {
    return Fail("the payload is not an object");
  }
  Values values;
  for (auto& [key, value] : *object) {
    if (auto* i = value.As<std::int64_t>()) {
      values.emplace(key, *i);
    } else if (auto* s = value.As<std::string>()) {
      values.emplace(key, std::move(*s));
    } else {
      // Only the two types that serialize writes are accepted; a boolean, null or nested value
      // fails the whole payload.
      return Fail(fmt::format("unsupported value for key \"{}\"", key));
    }
  }
  return values;
}

}  // namespace

std::int64_t SystemClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

CookieCodec::CookieCodec(std::string key, Clock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {}

// Returns the raw 32 bytes of HMAC-SHA256. The name is part of the message, so a value issued
// under one name doesn't verify under another.
std::string CookieCodec::mac(std::string_view name, std::string_view signedPart) const {
  std::string message;
  message.reserve(name.size() + 1 + signedPart.size());
  message.append(name).append("|").append(signedPart);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kNoKey = 0;
  const void* key = key_.empty() ? &kNoKey : static_cast<const void*>(key_.data());
  HMAC(EVP_sha256(), key, static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

Result<std::string> CookieCodec::Encode(std::string_view name, const Values& values) const {
  std::string payload = base64Encode(serialize(values));
  std::string signedPart = fmt::format("{}|{}", clock_(), payload);
  std::string value = base64Encode(signedPart + "|" + mac(name, signedPart));
  // The limit applies to the final text, after both rounds of base64, each of which adds about a
  // third.
  if (value.size() > kMaxLength) {
    return codecError("the value is too long");
  }
  return value;
}

std::string CookieCodec::Base64(std::string_view bytes) {
  return base64Encode(bytes);
}

std::string CookieCodec::Tag(std::string_view purpose, std::string_view data) const {
  // 16 bytes give 24 characters, padding included.
  return base64Encode(mac(purpose, data).substr(0, kSignatureIdBytes));
}

Result<Values> CookieCodec::Decode(std::string_view name, std::string_view value,
                                   Signature* signature) const {
  if (value.size() > kMaxLength) {
    return codecError("the value is too long");
  }
  auto raw = base64Decode(value);
  if (!raw) {
    return codecError("base64 decode failed - caused by: " + raw.error().text);
  }
  std::string_view bytes = *raw;
  // Neither the time nor the base64 payload contains a bar, so the first two are the separators.
  // The raw MAC after them may contain more.
  std::size_t first = bytes.find('|');
  std::size_t second = first == std::string_view::npos ? first : bytes.find('|', first + 1);
  if (second == std::string_view::npos) {
    return codecError("the value is not valid");
  }
  std::string expected = mac(name, bytes.substr(0, second));
  std::string_view given = bytes.substr(second + 1);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  // Its running time doesn't depend on where they differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return codecError("the value is not valid");
  }
  auto timestamp = parseTimestamp(bytes.substr(0, first));
  if (!timestamp) {
    return codecError("invalid timestamp");
  }
  // A value exactly kMaxAge old is still accepted.
  if (*timestamp < clock_() - kMaxAge) {
    return codecError("expired timestamp");
  }
  auto payload = base64Decode(bytes.substr(first + 1, second - first - 1));
  if (!payload) {
    return codecError("base64 decode failed - caused by: " + payload.error().text);
  }
  auto values = deserialize(*payload);
  if (!values) {
    return codecError("error - caused by: " + values.error().text);
  }
  // Filled in only on success; a caller that doesn't need it may pass null.
  if (signature) {
    *signature = Signature{*timestamp, std::string(given.substr(0, kSignatureIdBytes))};
  }
  return values;
}

}  // namespace tessavi::session
