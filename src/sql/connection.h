#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sql/database.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace tessavi::sql {

// How a round trip on one connection failed.
struct Failure {
  Error error;
  // The connection is broken or in an unknown state: it must not be used again.
  bool dropConnection = false;
  // The connection proved unusable before the operation's statement reached the server, so the
  // operation may be tried again on another connection.
  bool notSent = false;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// What a statement gave back: the rows of a result set (unless they went to a RowSink), their
// number, or the count of changed rows.
struct ResultSet {
  std::vector<Row> rows;
  std::uint64_t rowCount = 0;
  std::uint64_t affectedRows = 0;
};

// One client connection to the server. Every call blocks; none may run on an I/O thread.
class Connection {
 public:
  // Connects over TCP, announces utf8mb4 and sends "SET NAMES utf8mb4" before anything else.
  static Result<std::unique_ptr<Connection>> Open(const Options& options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A cheap check of an idle connection, without a round trip: a socket that has something to
  // read or has been hung up on belongs to a connection the server has ended.
  bool LooksAlive() const;

  // Runs a statement: as plain text without values, as a server-side prepared statement with
  // them. A statement text is prepared once per connection and kept (at most
  // kStatementsKept, the least recently used closed first) until the connection closes. `first`
  // marks the operation's first round trip. With a sink, the rows go to it one by one instead of
  // into the result.
  Outcome<ResultSet> Run(std::string_view statement, const std::vector<Value>& args, bool first,
                         const RowSink* sink = nullptr);
  // Runs a statement without values and without effects of its own when the connection dies
  // (transaction control), so that a broken connection on the first round trip is retryable.
  Outcome<void> Control(std::string_view statement, bool first);
  Outcome<void> Ping();

  std::chrono::steady_clock::time_point OpenedAt() const { return openedAt_; }

  // Statements kept prepared per connection: the server's max_prepared_stmt_count is shared with
  // the relay's own clients.
  static constexpr std::size_t kStatementsKept = 32;

 private:
  // The prepared statement of `text`: kept, or prepared now (then `prepared` is set).
  Outcome<MYSQL_STMT*> statementFor(std::string_view text, bool first, bool& prepared);
  void forget(std::string_view text);
  explicit Connection(MYSQL* mysql);
  Outcome<ResultSet> runText(std::string_view statement, bool first, const RowSink* sink);
  Outcome<ResultSet> runPrepared(std::string_view statement, const std::vector<Value>& args,
                                 bool first, const RowSink* sink);

  MYSQL* mysql_;
  std::chrono::steady_clock::time_point openedAt_;
  // Kept statements by text, and their texts from the most recently used on.
  std::unordered_map<std::string, std::pair<MYSQL_STMT*, std::list<std::string>::iterator>>
      statements_;
  std::list<std::string> recent_;
};

// One statement on a connection of its own (a command's, not the pool's): its rows, or the
// error's text.
Result<std::vector<Row>> Rows(Connection& c, std::string_view statement,
                              const std::vector<Value>& args = {});

// Parses a port given as text; anything but a decimal number from 1 to 65535 is an error.
Result<unsigned> ParsePort(std::string_view host, std::string_view port);

// The text of a client or server error: server errors as "Error <errno> (<sqlstate>): <message>",
// the client's own errors as its message.
Error DescribeError(unsigned code, std::string_view sqlState, std::string_view message);

}  // namespace tessavi::sql
