// Prints a bcrypt hash ($2b$, cost 10 unless given) of the password given as the first argument,
// for seeding the `users` table of a demo or test database.
#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PASSWORD [COST]\n", argv[0]);
    return 2;
  }
  unsigned long cost = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
    std::perror("crypt_gensalt_rn");
    return 1;
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(argv[1], setting, data.get(), sizeof *data);
  if (!hash || hash[0] == '*') {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }
  std::puts(hash);
  return 0;
}
