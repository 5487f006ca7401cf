#include "password/verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "password/bcrypt.h"

namespace tessavi::password {

namespace {

constexpr int kVerifyNice = 19;

std::size_t threadsFor(std::size_t asked) {
  if (asked > 0) {
    return asked;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Verifier::Verifier(std::size_t threads) : pool_(threadsFor(threads), "bcrypt", kVerifyNice) {}

boost::asio::awaitable<bool> Verifier::Verify(std::string stored, std::string candidate) {
  bool ok = co_await pool_.Run([&stored, &candidate] { return VerifyBcrypt(stored, candidate); });
  OPENSSL_cleanse(candidate.data(), candidate.size());
  co_return ok;
}

}  // namespace tessavi::password
