#pragma once

#include <string>
#include <string_view>

namespace tessavi::password {

// Checks `candidate` against a stored bcrypt hash; blocking and CPU-bound (2^cost rounds), so
// callers on an I/O thread use Verify() (verify.h). The stored value is read leniently: at least
// 59 bytes, "$", a major version not above '2', an optional minor version that is not examined
// ($2a$, $2b$, $2y$ and $2$ verify alike), a two-digit cost from 04 to 31 and one byte that is
// skipped, 22 salt characters, then at least 31 hash characters (more are ignored). Only the
// first 72 bytes of the candidate count. A candidate with a NUL byte among them never matches:
// the hashing library takes the password as a C string and would cut it there, so "ab\0cd" would
// verify as "ab".
bool VerifyBcrypt(std::string_view stored, std::string_view candidate);

// A well-formed hash of the given cost (clamped to 4..31) that no password is expected to match,
// for spending the same time on a sign-in whose user name is unknown.
std::string DummyHash(int cost);

}  // namespace tessavi::password
