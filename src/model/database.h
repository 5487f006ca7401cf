#pragma once

#include "common/error.h"
#include "sql/database.h"

namespace model {

// Opens the connection pool to the relay's database from the settings, sets the pool's limits
// and checks the connection; logs the connecting and success lines on the process log. Called
// once at start-up, before any record function runs.
Status InitDB();

// The process-wide database handle that InitDB made; for the record functions of this module.
sql::Database& DB();

}  // namespace model
