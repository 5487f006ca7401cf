#pragma once

// For in-process tests of the query layer and the code above it: a coroutine run to its end, and
// the service's own database handle on a private MariaDB.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sql/database.h"
#include "test_env.h"

namespace testenv {

// Runs `op` to its end on a private I/O context and returns its result; a failure escaping it is
// thrown again here.
template <class T>
T Await(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) {
          std::rethrow_exception(e);
        }
      });
  io.run();
  return std::move(*out);
}

// The service's connection settings for `db`: the service user over TCP, the statement log
// written to `statementLogFd`.
inline tessavi::sql::Options ServiceOptions(const PrivateMariaDb& db, int statementLogFd) {
  tessavi::sql::Options o;
  o.user = PrivateMariaDb::kUser;
  o.password = PrivateMariaDb::kPassword;
  o.host = "127.0.0.1";
  o.port = std::to_string(db.port());
  o.database = db.database();
  o.statementLogFd = statementLogFd;
  return o;
}

// A private MariaDB with the relay's two tables, and the service's database handle opened on it
// as the service user, its statement log going to a file of its own.
class InProcessDb {
 public:
  InProcessDb() {
    server_.Start();
    logPath_ = MakeTempDir("tessavi-model") + "/statements";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (logFd_ < 0) {
      throw std::runtime_error("cannot open " + logPath_);
    }
    auto db = tessavi::sql::Database::Open(ServiceOptions(server_, logFd_));
    if (!db) {
      throw std::runtime_error("open failed: " + db.error().text);
    }
    db_ = std::move(*db);
  }
  ~InProcessDb() {
    db_.reset();
    ::close(logFd_);
  }
  InProcessDb(const InProcessDb&) = delete;
  InProcessDb& operator=(const InProcessDb&) = delete;

  PrivateMariaDb& server() { return server_; }
  tessavi::sql::Database& db() { return *db_; }
  // Everything the statement log holds so far.
  std::string StatementLog() const { return ReadFile(logPath_); }

 private:
  PrivateMariaDb server_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<tessavi::sql::Database> db_;
};

}  // namespace testenv
