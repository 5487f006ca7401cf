#include "password/verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "common/worker_pool.h"
#include "password/bcrypt.h"

namespace password {

namespace {

WorkerPool& pool() {
  static WorkerPool instance(std::max(1u, std::thread::hardware_concurrency()), "bcrypt");
  return instance;
}

}  // namespace

boost::asio::awaitable<bool> Verify(std::string stored, std::string candidate) {
  bool ok = co_await pool().Run([&stored, &candidate] { return VerifyBcrypt(stored, candidate); });
  OPENSSL_cleanse(candidate.data(), candidate.size());
  co_return ok;
}

}  // namespace password
