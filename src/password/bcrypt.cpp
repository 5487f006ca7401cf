#include "password/bcrypt.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tessavi::password {

namespace {

constexpr std::size_t kMinStoredLength = 59;
constexpr std::size_t kSaltLength = 22;
constexpr std::size_t kHashLength = 31;
constexpr std::size_t kMaxKeyBytes = 72;

bool inBcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The hashing library's 32 KiB work area, wiped after use: it holds state derived from the
// password.
struct WorkArea {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~WorkArea() { OPENSSL_cleanse(data.get(), sizeof *data); }
};

}  // namespace

bool VerifyBcrypt(std::string_view stored, std::string_view candidate) {
  candidate = candidate.substr(0, kMaxKeyBytes);
  if (candidate.find('\0') != std::string_view::npos) {
    return false;
  }
  if (stored.size() < kMinStoredLength) {
    return false;
  }
  if (stored[0] != '$' || static_cast<unsigned char>(stored[1]) > '2') {
    return false;
  }
  std::size_t pos = stored[2] == '$' ? 3 : 4;
  if (!isDigit(stored[pos]) || !isDigit(stored[pos + 1])) {
    return false;
  }
  int cost = (stored[pos] - '0') * 10 + (stored[pos + 1] - '0');
  if (cost < 4 || cost > 31) {
    return false;
  }
  pos += 3;
  std::string_view salt = stored.substr(pos, kSaltLength);
  if (!std::all_of(salt.begin(), salt.end(), inBcryptAlphabet)) {
    return false;
  }
  std::string_view hash = stored.substr(pos + kSaltLength);
  if (hash.size() < kHashLength) {
    return false;
  }

  // The result does not depend on the stored version, so the computation always runs as $2b$,
  // the standard algorithm (the library's own $2a$ mode changes the result for a few passwords
  // with 8-bit bytes, which other programs hash under $2a$ the standard way). The library
  // normalises the salt's last character in its output; only the hash parts are compared, so a
  // stored salt with stray low bits in that character verifies as it did when it was written.
  // Only the first 72 bytes count; the library refuses longer phrases, so they were cut above.
  std::string setting = fmt::format("$2b${:02}${}", cost, salt);
  std::string phrase(candidate);
  WorkArea work;
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), work.data.get(),
                                  static_cast<int>(sizeof *work.data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  constexpr std::size_t kComputedLength = 7 + kSaltLength + kHashLength;
  if (computed == nullptr || std::strlen(computed) != kComputedLength) {
    return false;
  }
  return CRYPTO_memcmp(computed + 7 + kSaltLength, hash.data(), kHashLength) == 0;
}

std::string DummyHash(int cost) {
  cost = std::clamp(cost, 4, 31);
  return fmt::format("$2b${:02}$tessavitimingdummysalu{}", cost, "DummyHashThatNoPasswordMatches.");
}

}  // namespace tessavi::password
