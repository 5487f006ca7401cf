#pragma once

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "sql/database.h"

namespace tessavi::model {

// The client options for the relay's database: DB_USER, DB_PASSWORD, DB_HOST, DB_PORT, DB_NAME.
sql::Options DatabaseOptions(const config::Settings& settings);

// Opens the connection pool to the relay's database from the settings, sets the pool's limits
// and checks the connection; logs the connecting and success lines on the process log. Called
// once at start-up; the record functions of this module then take the handle it returns.
Result<std::unique_ptr<sql::Database>> InitDB(const config::Settings& settings);

}  // namespace tessavi::model
