// Times one bcrypt verification of cost 10 on this machine, the unit that bounds sign-ins per
// second: hashes a password once, then checks it N times (default 40) and prints the mean in ms.
#include <crypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) {
    return 1;
  }
  auto data = std::make_unique<crypt_data>();
  const char* made = crypt_rn("bench-operator-pw", setting, data.get(), sizeof *data);
  if (!made || made[0] == '*') {
    return 1;
  }
  std::string stored = made;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const char* h = crypt_rn("bench-operator-pw", stored.c_str(), data.get(), sizeof *data);
    if (!h || std::strcmp(h, stored.c_str()) != 0) {
      return 1;
    }
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count() / rounds);
  return 0;
}
