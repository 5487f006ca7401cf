// Prints a "Cookie" header value carrying a signed-in session, for load tests of the protected
// routes without going through the sign-in call.
//
//   tessavi-mint-cookie SECRET USER_ID [USERNAME]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session/codec.h"

using namespace tessavi;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECRET USER_ID [USERNAME]\n", argv[0]);
    return 2;
  }
  session::CookieCodec codec(argv[1]);
  auto value = codec.Encode("channel_session", {{"user_id", std::stoll(argv[2])},
                                                {"username", argc > 3 ? argv[3] : "operator"},
                                                {"role", std::int64_t{100}}});
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().text.c_str());
    return 1;
  }
  std::printf("channel_session=%s\n", value->c_str());
  return 0;
}
