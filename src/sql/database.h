#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

// A small query layer over MariaDB Connector/C: a bounded connection pool, statements with
// values sent as server-side prepared statements, each UPDATE in its own transaction, and one
// statement-log entry per operation. Blocking client calls run on the layer's own worker
// threads; callers co_await the outcome.
namespace tessavi::sql {

// The layer's own failures carry these codes and texts: a lookup without a row is
// Errc::kNotFound "record not found"; a connection that broke during an exchange is
// Errc::kLostConnection "invalid connection"; an UPDATE without a condition is never sent and
// fails with Errc::kRefused "WHERE conditions required". The client's errors keep their texts:
// Errc::kUnavailable for the client's own (the server unreachable, gone or silent),
// Errc::kFailed for the server's.

// A bound value: an integer or a text.
using Value = std::variant<std::int64_t, std::string>;

// One row of a `SELECT *`, read by column name. The values lie back to back in one buffer, so
// a row costs two allocations however many columns it has.
class Row {
 public:
  // An empty row over these column names; the reader of a result set fills it with Add().
  explicit Row(std::shared_ptr<const std::vector<std::string>> columns, std::size_t bytes = 0);
  Row(std::shared_ptr<const std::vector<std::string>> columns,
      const std::vector<std::optional<std::string>>& values);
  // Appends the value of the next column; absent for NULL.
  void Add(std::optional<std::string_view> value);
  // Empties the row for the next one of the same result, keeping its buffers.
  void Clear();

  // The column's value; absent when the value is NULL or the row has no such column.
  std::optional<std::string_view> Get(std::string_view column) const;
  // Integer column; NULL, a missing column or a value that is not an integer give 0.
  std::int64_t Int(std::string_view column) const;
  // Text column; NULL or a missing column give "".
  std::string Text(std::string_view column) const;
  // Text column that keeps NULL (and a missing column) as absent.
  std::optional<std::string> NullableText(std::string_view column) const;

 private:
  static constexpr std::uint32_t kNull = ~std::uint32_t{0};
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::string data_;
  // Per value: where it starts in data_ and its length (kNull for NULL).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
};

// Receives the rows of a result one at a time, on the layer's worker thread; the row is only
// valid during the call.
using RowSink = std::function<void(const Row&)>;

// How long an idle connection beyond Options::maxIdle is kept after its release before the pool
// closes it. Under load the surplus is reused instead of closed and opened again (connect,
// authenticate, prepare) for each operation; at rest the pool is back to maxIdle within it.
inline constexpr std::chrono::seconds kIdleGrace{5};

struct Options {
  std::string user;
  std::string password;  // empty: no password
  std::string host;
  std::string port;  // text, as configured
  std::string database;
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::size_t maxIdle = 5;  // kept idle at rest; more for kIdleGrace after a burst
  std::size_t maxOpen = 20;
  std::chrono::seconds maxLifetime{300};
  std::chrono::seconds maxIdleTime{180};
  int statementLogFd = 1;  // where the statement log goes: standard output; below 0: nowhere
};

class Connection;
class Transaction;

class Database {
 public:
  // Opens the pool, makes its first connection and checks it ("SELECT VERSION()", a ping).
  // On failure writes the "failed to initialize database" entry to the statement log and
  // returns the client's error. `openedAt` is the caller's position for that entry.
  static Result<std::unique_ptr<Database>> Open(
      const Options& options, std::source_location openedAt = std::source_location::current());
  ~Database();

  // A SELECT returning every row.
  boost::asio::awaitable<Result<std::vector<Row>>> Find(
      std::string statement, std::vector<Value> args = {},
      std::source_location at = std::source_location::current());
  // A SELECT whose rows are handed to `onRow` one by one as they arrive, none of them kept: for
  // results too big to hold twice. `onRow` runs on the layer's worker thread while the awaiting
  // coroutine is suspended. Returns the number of rows; after a failure the rows seen so far are
  // to be discarded.
  boost::asio::awaitable<Result<std::uint64_t>> ForEach(
      std::string statement, std::vector<Value> args, RowSink onRow,
      std::source_location at = std::source_location::current());
  // As ForEach, without a statement-log entry: for the service's own monitoring reads, which are
  // no operation of the routes and would otherwise add an entry at every scrape.
  boost::asio::awaitable<Result<std::uint64_t>> ForEachUnlogged(std::string statement,
                                                                RowSink onRow);
  // A SELECT returning its first row; no row is Errc::kNotFound.
  boost::asio::awaitable<Result<Row>> First(
      std::string statement, std::vector<Value> args = {},
      std::source_location at = std::source_location::current());
  // "UPDATE `table` SET `a`=?,`b`=? WHERE `k` = ? AND ..." in a transaction of its own.
  // Without conditions nothing is sent: "WHERE conditions required". Returns changed rows.
  boost::asio::awaitable<Result<std::uint64_t>> Update(
      std::string table, std::vector<std::pair<std::string, Value>> assignments,
      std::vector<std::pair<std::string, Value>> conditions,
      std::source_location at = std::source_location::current());
  // Runs `work` on one connection between START TRANSACTION and COMMIT, on the layer's worker
  // thread; its failure (or a failed COMMIT) rolls the transaction back and is returned. `work`
  // must not block on anything but its statements.
  boost::asio::awaitable<Status> InTransaction(std::function<Status(Transaction&)> work);
  // A connection of its own, outside the pool and its limits, for what must stay on one
  // connection for a long time (a named lock). Its calls block: run them off the I/O threads.
  // Nothing it runs is written to the statement log.
  Result<std::unique_ptr<Connection>> OpenDedicated() const;
  // Pings the server through the pool.
  boost::asio::awaitable<Status> Ping();
  // The same from a thread that may block (start-up, tests).
  Status PingBlocking();

  // Finishes the operations handed over (a statement sent completes), ends the worker threads and
  // closes the idle connections. Nothing may be run afterwards.
  void Close();
  // How busy the pool is now: connections open (in use and idle), operations running on the
  // layer's workers, and operations waiting for a worker.
  struct Load {
    std::size_t open = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  Load CurrentLoad() const;

  // The pool's limits after Open(); Open() sets them from Options. The number of worker
  // threads stays at Options::maxOpen.
  void SetLimits(std::size_t maxIdle, std::size_t maxOpen, std::chrono::seconds maxLifetime,
                 std::chrono::seconds maxIdleTime);

  struct Impl;

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Statements run on one connection inside a transaction, on the layer's worker thread (see
// Database::InTransaction). Each gets its own statement-log entry at the caller's position.
class Transaction {
 public:
  // A SELECT returning every row.
  Result<std::vector<Row>> Find(std::string_view statement, const std::vector<Value>& args,
                                std::source_location at = std::source_location::current());
  // A statement without a result (an UPDATE); returns the rows it changed. The caller's text
  // must address its rows: the layer does not look into it.
  Result<std::uint64_t> Exec(std::string_view statement, const std::vector<Value>& args,
                             std::source_location at = std::source_location::current());

 private:
  friend class Database;
  Transaction(Database::Impl& impl, Connection& connection)
      : impl_(impl), connection_(connection) {}
  Database::Impl& impl_;
  Connection& connection_;
  bool broken_ = false;  // a statement left the connection unusable
};

}  // namespace tessavi::sql
