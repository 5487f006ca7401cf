#include "password/verify.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "common/worker_pool.h"
#include "password/bcrypt.h"

namespace password {

namespace {

// Verifications run at a lower scheduling priority than the I/O and database threads: a flood
// of sign-ins then takes the CPU time those leave idle instead of delaying their requests.
constexpr int kVerifyNice = 19;

// Lowers the calling pool thread's priority, once per thread (a per-thread nice value).
void lowerPriority() {
  thread_local bool lowered = false;
  if (lowered) {
    return;
  }
  lowered = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kVerifyNice);
}

WorkerPool& pool() {
  static WorkerPool instance(std::max(1u, std::thread::hardware_concurrency()), "bcrypt");
  return instance;
}

}  // namespace

boost::asio::awaitable<bool> Verify(std::string stored, std::string candidate) {
  bool ok = co_await pool().Run([&stored, &candidate] {
    lowerPriority();
    return VerifyBcrypt(stored, candidate);
  });
  OPENSSL_cleanse(candidate.data(), candidate.size());
  co_return ok;
}

}  // namespace password
