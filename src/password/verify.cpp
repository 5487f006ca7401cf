#include "password/verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "password/bcrypt.h"

namespace tessavi::password {

namespace {

constexpr int kVerifyNice = 19;
constexpr std::size_t kWaitingPerThread = 32;

std::size_t threadsFor(std::size_t asked) {
  if (asked > 0) {
    return asked;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Verifier::Verifier(std::size_t threads, std::size_t maxWaiting)
    : maxWaiting_(maxWaiting > 0 ? maxWaiting : threadsFor(threads) * kWaitingPerThread),
      pool_(threadsFor(threads), "bcrypt", kVerifyNice) {}

boost::asio::awaitable<Verifier::Verdict> Verifier::Verify(std::string stored,
                                                           std::string candidate, GoneMark gone) {
  std::size_t waiting = waiting_.load(std::memory_order_relaxed);
  do {
    if (waiting >= maxWaiting_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      OPENSSL_cleanse(candidate.data(), candidate.size());
      co_return Verdict::kBusy;
    }
  } while (!waiting_.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));

  Verdict verdict = co_await pool_.Run([&stored, &candidate, &gone, this] {
    if (gone && gone->load(std::memory_order_relaxed)) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return Verdict::kSkipped;
    }
    computed_.fetch_add(1, std::memory_order_relaxed);
    return VerifyBcrypt(stored, candidate) ? Verdict::kMatch : Verdict::kMismatch;
  });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  OPENSSL_cleanse(candidate.data(), candidate.size());
  co_return verdict;
}

Verifier::Stats Verifier::Counts() const {
  return Stats{waiting_.load(std::memory_order_relaxed), computed_.load(std::memory_order_relaxed),
               skipped_.load(std::memory_order_relaxed), refused_.load(std::memory_order_relaxed)};
}

}  // namespace tessavi::password
