// Prints a "Cookie" header value carrying a signed-in session, for load tests of the protected
// routes without going through the sign-in call. The session holds what a sign-in writes,
// including the credential tag of the account's stored password hash, which the access gate
// checks.
//
//   tessavi-mint-cookie SECRET USER_ID PASSWORD_HASH [USERNAME]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session/session.h"

using namespace tessavi;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SECRET USER_ID PASSWORD_HASH [USERNAME]\n", argv[0]);
    return 2;
  }
  session::Store store(argv[1]);
  auto value = store.Codec().Encode(
      "channel_session", {{"user_id", std::stoll(argv[2])},
                          {"username", argc > 4 ? argv[4] : "operator"},
                          {"role", std::int64_t{100}},
                          {std::string(session::kCredentialKey), store.CredentialTag(argv[3])},
                          {std::string(session::kSignInKey), session::Store::NewSignInId()}});
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().text.c_str());
    return 1;
  }
  std::printf("channel_session=%s\n", value->c_str());
  return 0;
}
