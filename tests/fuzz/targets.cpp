// The table of fuzz targets; each target's check is in a file of its own.
#include "targets.h"

namespace fuzz {

std::span<const Target> Targets() {
  static constexpr Target kTargets[] = {
      {"cookie", &Cookie},
      {"bind", &Bind},
      {"router", &Router},
      {"upstream", &Upstream},
  };
  return kTargets;
}

}  // namespace fuzz
