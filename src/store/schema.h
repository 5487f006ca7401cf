#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "sql/connection.h"

// The store's tables and their versions. Only `tessavi --init-store` creates or upgrades them;
// the service itself checks the version and its rights and never changes a table.
namespace tessavi::store {

// The version of the tables this build reads and writes: 1, the version table, the results and
// the revocations; 2, the events and the sweeps' memory; 3, the hourly and daily rollups; 4, the
// sweeps' maintenance pause. A later version adds its tables in a step of its own (Migrate).
inline constexpr int kSchemaVersion = 4;

// The version the store's tables have: the highest in `schema_version`, 0 when that table does
// not exist (the store was never initialised).
Result<int> SchemaVersion(sql::Connection& c);

// What Migrate() did: the version found and the version left.
struct Migration {
  int from = 0;
  int to = 0;
};

// Brings the tables of the connection's database to kSchemaVersion, step by step, each step
// recorded in `schema_version`; at kSchemaVersion already, nothing is sent but the version's
// reading. A version above kSchemaVersion is refused (a newer build initialised it).
Result<Migration> Migrate(sql::Connection& c);

// The rights the service needs on the store's tables, tried without changing a row: SELECT on
// every table, INSERT and DELETE on the results, the revocations, the events, the sweeps' memory,
// the rollups and the pause, UPDATE on the rollups, a row lock on `event_order`. Each right
// missing, as a line naming it and the server's refusal; none: the service can work.
std::vector<std::string> MissingRights(sql::Connection& c);

// Server error codes met here: a table that does not exist, a database that does not exist.
inline constexpr int kNoSuchTable = 1146;
inline constexpr int kUnknownDatabase = 1049;

}  // namespace tessavi::store
