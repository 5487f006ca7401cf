#pragma once

#include <chrono>

#include "metrics/exposition.h"

namespace tessavi::metrics {

// The usual process figures (process_*): resident memory, CPU time, open and allowed
// descriptors, and the start time given.
void WriteProcess(Exposition& out, std::chrono::system_clock::time_point started);

}  // namespace tessavi::metrics
