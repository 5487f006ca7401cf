#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "common/worker_pool.h"

namespace tessavi::password {

// Runs VerifyBcrypt() (bcrypt.h) on a pool of its own, so that an I/O thread never spends the
// tens of milliseconds a verification takes. Its threads run at the lowest scheduling priority:
// a flood of sign-ins then takes the CPU time the I/O and database threads leave idle instead of
// delaying their requests.
class Verifier {
 public:
  // `threads` 0 means one per core.
  explicit Verifier(std::size_t threads = 0);

  // Whether `candidate` matches the stored hash; the coroutine resumes on its own executor. The
  // candidate's bytes are wiped afterwards.
  boost::asio::awaitable<bool> Verify(std::string stored, std::string candidate);

 private:
  WorkerPool pool_;
};

}  // namespace tessavi::password
