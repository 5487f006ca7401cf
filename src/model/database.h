#pragma once

#include <memory>

#include "common/error.h"
#include "sql/database.h"

namespace tessavi::model {

// Opens the connection pool to the relay's database with the configured user, password, host,
// port and database name, sets the pool's limits and checks the connection; logs the connecting
// and success lines on the process log. Called once at start-up; the record functions of this
// module then take the handle it returns.
Result<std::unique_ptr<sql::Database>> InitDB(sql::Options options);

}  // namespace tessavi::model
