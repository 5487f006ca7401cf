#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tessavi::service {

// Checks, without serving, whether the service would work with `settings`: the settings
// themselves (config::Load, as start-up reads them: the first error; a secret that is missing or
// short is a warning), whether the database answers, whether both tables and the
// columns the service reads exist with usable types, whether the user may SELECT both tables and
// UPDATE `channels` (and, as a warning, whether it may do more than that), whether `users` has a
// `deleted_at` column, how many accounts may sign in under LOGIN_MIN_ROLE, and, when STORE_DB
// names a store, whether it answers, whether its tables have this build's version and whether
// the user may SELECT, INSERT and DELETE on them. Returns the
// report, one line per check, and whether no check failed.
struct PreflightReport {
  std::string text;
  bool passed = false;
};
PreflightReport Preflight(const config::Settings& settings);

}  // namespace tessavi::service
