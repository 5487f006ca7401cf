#pragma once

#include <string>

#include "config/config.h"

namespace tessavi::service {

// `tessavi --init-store`: creates the store's database when it does not exist and brings its
// tables to the version of this build (store/schema.h), or says that nothing had to change.
// Prints what it did to standard output and returns the exit status (0 done, 1 failed).
int InitStore(const config::Settings& settings);

}  // namespace tessavi::service
