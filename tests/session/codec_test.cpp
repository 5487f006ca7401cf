/*
 * Checks the signed cookie format from both sides: what the codec encodes is taken apart here, and
 * what it decodes is also built here by hand. A cookie is base64url text around a timestamp, a
 * payload that is itself base64url JSON, and a raw MAC, joined by bars. The helpers compute
 * encoding and HMAC directly with OpenSSL, so the expectations do not depend on the codec's own
 * code. Codecs get a fixed clock, which makes ages exact to the second.
 */
#include "session/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

using namespace tessavi;

namespace {

// Ten digits long, and written out as text in the expected values and hand-signed cookies, so
// those have to change with it.
constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kName = "channel_session";

std::string base64Url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Ten bytes need 16 characters and a buffer of 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it; the padding stays.
  out.resize(static_cast<std::size_t>(n));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string unBase64Url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each equals
  // sign: "e30=" decodes to 3 bytes, of which 2 are the text.
  out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

// Returns the 32 raw digest bytes, not hex. They may include zeros or bars, so the string is built
// with an explicit length.
std::string hmac(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A cookie value signed by hand: timestamp and payload text as given, MAC over the name.
std::string signByHand(std::string_view timestamp, std::string_view payload,
                       std::string_view key = "secret", std::string_view name = kName) {
  // Taken as given, without checks, so a case can carry a malformed timestamp or payload under a
  // matching MAC and reach the checks behind it.
  std::string signedPart = std::string(timestamp) + "|" + std::string(payload);
  // The cookie name goes into the MAC but not into the value, which is why a cookie moved to
  // another name fails.
  return base64Url(signedPart + "|" + hmac(key, std::string(name) + "|" + signedPart));
}

// The clock always returns the given time, so a cookie can be signed at one time and decoded at
// another.
session::CookieCodec codecAt(std::int64_t now, std::string key = "secret") {
  return session::CookieCodec(std::move(key), [now] { return now; });
}

// Folds success into the text "decoded", so one string comparison covers both outcomes.
std::string errorOf(const session::CookieCodec& codec, std::string_view value,
                    std::string_view name = kName) {
  auto decoded = codec.Decode(name, value);
  return decoded ? "decoded" : decoded.error().text;
}

// The username "123" has to come back as a string and the smallest 64-bit integer unchanged; an
// empty set of values is valid too.
TEST(CookieCodec, RoundTripKeepsIntegersAndStrings) {
  auto codec = codecAt(kNow);
  for (const session::Values& values :
       {session::Values{{"user_id", std::int64_t{5}},
                        {"username", "管理员 \"x\"<>"},
                        {"role", std::int64_t{100}}},
        session::Values{
            {"user_id", std::int64_t{0}}, {"username", "123"}, {"role", std::int64_t{INT64_MIN}}},
        session::Values{}}) {
    auto encoded = codec.Encode(kName, values);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text;
    auto decoded = codec.Decode(kName, *encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, values);
  }
}

TEST(CookieCodec, ValueIsTimestampPayloadAndMacOverTheCookieName) {
  auto encoded = codecAt(kNow).Encode(
      kName, {{"user_id", std::int64_t{7}}, {"username", "root"}, {"role", std::int64_t{1}}});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  std::string raw = unBase64Url(*encoded);
  // Neither the digits nor the base64url payload can contain a bar, so the first two bars are the
  // separators even if the raw MAC has one.
  std::size_t first = raw.find('|');
  std::size_t second = raw.find('|', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(raw.substr(0, first), "1700000000");
  std::string payload = raw.substr(first + 1, second - first - 1);
  // The names come out sorted, although user_id was given first.
  EXPECT_EQ(unBase64Url(payload), R"({"role":1,"user_id":7,"username":"root"})");
  EXPECT_EQ(raw.substr(second + 1), hmac("secret", "channel_session|" + raw.substr(0, second)));
}

TEST(CookieCodec, RefusesEncodingBeyondTheLengthLimit) {
  auto codec = codecAt(kNow);
  // The two encodings add up: 3000 letters make 3015 bytes of JSON and 4020 of payload; with
  // timestamp, bars and MAC that is 4064, which encodes to 5420 characters. The 2000 letters below
  // end at 3644.
  auto tooLong = codec.Encode(kName, {{"username", std::string(3000, 'x')}});
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().text, "cookiecodec: the value is too long");
  auto fits = codec.Encode(kName, {{"username", std::string(2000, 'x')}});
  ASSERT_TRUE(fits.has_value());
  EXPECT_LE(fits->size(), session::CookieCodec::kMaxLength);
}

struct DecodeCase {
  const char* what;
  // A function, so the cookie is built while its test runs and a failed expectation in a helper is
  // reported there.
  std::function<std::string()> value;
  std::string reason;  // after "cookiecodec: "; "decoded" when it passes
  // Last and with a default, so a case names a cookie only when it differs from the one signed
  // for.
  std::string name = std::string(kName);
};

// Has to share the namespace of DecodeCase for GoogleTest to find it.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.what;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// A case shows the order by being wrong in more than one way or by passing the earlier checks:
// 4097 illegal characters fail on length, while 4096 of them get as far as the base64 error.
TEST_P(Decode, ChecksInOrderAndNamesTheFirstFailure) {
  const auto& c = GetParam();
  std::string expected = c.reason == "decoded" ? c.reason : "cookiecodec: " + c.reason;
  EXPECT_EQ(errorOf(codecAt(kNow), c.value(), c.name), expected);
}

// Signs with the clock at the given time. The test decodes at kNow, so the cookie's age is the
// difference: 2592000 seconds, 30 days of 86400, still passes and one more does not.
std::string validAt(std::int64_t when, std::string key = "secret") {
  return *codecAt(when, std::move(key)).Encode(kName, {{"user_id", std::int64_t{1}}});
}

// A well-formed payload, so the cases using it fail only for their timestamp or separators.
const std::string kPayload = base64Url(R"({"user_id":1})");

INSTANTIATE_TEST_SUITE_P(
    CookieCodec, Decode,
    ::testing::Values(
        DecodeCase{"fresh", [] { return validAt(kNow); }, "decoded"},
        DecodeCase{"exactly 30 days old", [] { return validAt(kNow - 2592000); }, "decoded"},
        DecodeCase{"30 days and 1 second old", [] { return validAt(kNow - 2592001); },
                   "expired timestamp"},
        DecodeCase{"signed in the future", [] { return validAt(kNow + 86400); }, "decoded"},
        DecodeCase{"too long, checked before decoding", [] { return std::string(4097, '!'); },
                   "the value is too long"},
        DecodeCase{"at the length limit it is decoded", [] { return std::string(4096, '!'); },
                   "base64 decode failed - caused by: illegal character at offset 0"},
        DecodeCase{"length not a multiple of 4", [] { return std::string("abc"); },
                   "base64 decode failed - caused by: length 3 is not a multiple of 4"},
        DecodeCase{"standard alphabet", [] { return std::string("ab+/"); },
                   "base64 decode failed - caused by: illegal character at offset 2"},
        DecodeCase{"padding inside", [] { return std::string("a=bcdefg"); },
                   "base64 decode failed - caused by: illegal character at offset 1"},
        DecodeCase{"no separator", [] { return base64Url("1700000000"); },
                   "the value is not valid"},
        DecodeCase{"one separator", [] { return base64Url("1700000000|" + kPayload); },
                   "the value is not valid"},
        DecodeCase{"signed with another key", [] { return validAt(kNow, "other"); },
                   "the value is not valid"},
        DecodeCase{"signed for another cookie name", [] { return validAt(kNow); },
                   "the value is not valid", "other_session"},
        DecodeCase{"payload altered after signing",
                   [] {
                     std::string raw = unBase64Url(validAt(kNow));
                     // One past the bar is the payload's first character; this picks the second.
                     std::size_t at = raw.find('|') + 2;
                     // Swaps in a different letter of the alphabet, so the length and encoding
                     // stay valid and the MAC is what no longer fits.
                     raw[at] = raw[at] == 'A' ? 'B' : 'A';
                     return base64Url(raw);
                   },
                   "the value is not valid"},
        DecodeCase{"MAC cut short",
                   [] {
                     std::string raw = unBase64Url(validAt(kNow));
                     // Drops the last MAC byte, leaving 31 of 32, so a matching prefix must not be
                     // enough.
                     return base64Url(raw.substr(0, raw.size() - 1));
                   },
                   "the value is not valid"},
        DecodeCase{"timestamp not a number", [] { return signByHand("17x", kPayload); },
                   "invalid timestamp"},
        DecodeCase{"timestamp with a blank", [] { return signByHand(" 1700000000", kPayload); },
                   "invalid timestamp"},
        DecodeCase{"timestamp beyond 64 bits",
                   [] { return signByHand("9223372036854775808", kPayload); }, "invalid timestamp"},
        DecodeCase{"timestamp with a plus sign", [] { return signByHand("+1700000000", kPayload); },
                   "decoded"},
        DecodeCase{"payload not base64", [] { return signByHand("1700000000", "e30"); },
                   "base64 decode failed - caused by: length 3 is not a multiple of 4"},
        DecodeCase{"payload not JSON",
                   [] { return signByHand("1700000000", base64Url("user_id=1")); },
                   "error - caused by: invalid character 'u' looking for beginning of value"},
        DecodeCase{"payload not an object",
                   [] { return signByHand("1700000000", base64Url("[1]")); },
                   "error - caused by: the payload is not an object"},
        DecodeCase{"payload with a fraction",
                   [] { return signByHand("1700000000", base64Url(R"({"user_id":1.5})")); },
                   "error - caused by: unsupported value for key \"user_id\""}));

TEST(CookieCodec, EmptyKeySignsToo) {
  auto codec = codecAt(kNow, "");
  auto encoded = codec.Encode(kName, {{"role", std::int64_t{1}}});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(codec.Decode(kName, *encoded).has_value());
  // The same cookie under another key gives a different MAC and is refused.
  EXPECT_FALSE(codecAt(kNow, "x").Decode(kName, *encoded).has_value());
}

}  // namespace
