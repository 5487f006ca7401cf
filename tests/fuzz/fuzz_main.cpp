// The libFuzzer entry of one target, chosen at build time (bench/fuzz.sh builds one program per
// target with -DTESSAVI_FUZZ_TARGET="name").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Target* target = [] {
    for (const auto& t : fuzz::Targets()) {
      if (t.name == TESSAVI_FUZZ_TARGET) {
        return &t;
      }
    }
    std::fprintf(stderr, "no fuzz target named %s\n", TESSAVI_FUZZ_TARGET);
    std::abort();
  }();
  auto finding = target->check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (finding) {
    std::fprintf(stderr, "\n%s: property broken: %s\n", TESSAVI_FUZZ_TARGET, finding->c_str());
    std::abort();
  }
  return 0;
}
