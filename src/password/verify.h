#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace password {

// VerifyBcrypt() on the password pool (one thread per core, created on first use, running at the
// lowest scheduling priority), so that an I/O thread never spends the tens of milliseconds a
// verification takes. The coroutine resumes on its own executor with the result.
boost::asio::awaitable<bool> Verify(std::string stored, std::string candidate);

}  // namespace password
