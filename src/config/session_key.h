#pragma once

#include <string>

#include "common/error.h"

namespace config {

// Fixes the key that signs the session cookie: the bytes of SESSION_SECRET, or, when that is
// empty, 32 random bytes kept for the life of the process (then one process-log line says that
// sessions will not survive a restart). Called once at start-up, before SessionKey().
Status InitSessionKey();

// The key that InitSessionKey() fixed.
const std::string& SessionKey();

}  // namespace config
