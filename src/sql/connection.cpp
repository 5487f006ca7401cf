#include "sql/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace tessavi::sql {

namespace {

constexpr unsigned long kColumnBuffer = 256;

bool isClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

bool isBroken(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST;
}

// A failed round trip. `notSentIfBroken`: when the connection turns out broken here, nothing of
// the operation has taken effect on the server.
Failure makeFailure(unsigned code, std::string_view sqlState, std::string_view message,
                    bool notSentIfBroken) {
  Failure f;
  f.error = DescribeError(code, sqlState, message);
  f.dropConnection = isClientError(code);
  if (isBroken(code)) {
    f.notSent = notSentIfBroken;
    if (!f.notSent) {
      f.error = Error(Errc::kLostConnection, "invalid connection", static_cast<int>(code));
    }
  }
  return f;
}

Failure connectionFailure(MYSQL* m, bool notSentIfBroken) {
  return makeFailure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), notSentIfBroken);
}

Failure statementFailure(MYSQL_STMT* s, bool notSentIfBroken) {
  return makeFailure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s),
                     notSentIfBroken);
}

std::shared_ptr<const std::vector<std::string>> columnNames(const MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    names->emplace_back(fields[i].name, fields[i].name_length);
  }
  return names;
}

std::shared_ptr<const std::vector<std::string>> columnNames(MYSQL_RES* meta) {
  return columnNames(mysql_fetch_fields(meta), mysql_num_fields(meta));
}

void keepAlive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) {
    return;
  }
  int on = 1, idle = 15, interval = 15;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Where the rows of a result go: into the result set, or one by one to a sink through one row
// whose buffers serve every row.
class RowBuilder {
 public:
  RowBuilder(std::shared_ptr<const std::vector<std::string>> columns, ResultSet& out,
             const RowSink* sink)
      : columns_(std::move(columns)), out_(out), sink_(sink), scratch_(columns_) {}

  Row& Next(std::size_t bytes) {
    if (sink_) {
      scratch_.Clear();
      return scratch_;
    }
    return out_.rows.emplace_back(columns_, bytes);
  }
  void Done() {
    ++out_.rowCount;
    if (sink_) {
      (*sink_)(scratch_);
    }
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  ResultSet& out_;
  const RowSink* sink_;
  Row scratch_;
};

struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

Error DescribeError(unsigned code, std::string_view sqlState, std::string_view message) {
  if (isClientError(code)) {
    return Error(Errc::kUnavailable, std::string(message), static_cast<int>(code));
  }
  return Error(Errc::kFailed, fmt::format("Error {} ({}): {}", code, sqlState, message),
               static_cast<int>(code));
}

Result<unsigned> ParsePort(std::string_view host, std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return Fail(Errc::kRefused,
                fmt::format("Can't connect to server on '{}': invalid port '{}'", host, port));
  }
  return value;
}

Result<std::unique_ptr<Connection>> Connection::Open(const Options& o) {
  auto port = ParsePort(o.host, o.port);
  if (!port) {
    return std::unexpected(port.error());
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    return Fail(Errc::kFailed, "out of memory", CR_OUT_OF_MEMORY);
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connectTimeout = static_cast<unsigned>(o.connectTimeout.count());
  unsigned readTimeout = static_cast<unsigned>(o.readTimeout.count());
  unsigned writeTimeout = static_cast<unsigned>(o.writeTimeout.count());
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4");
  const char* password = o.password.empty() ? nullptr : o.password.c_str();
  const char* database = o.database.empty() ? nullptr : o.database.c_str();
  if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), password, database, *port, nullptr,
                         0) == nullptr) {
    Error e = DescribeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return std::unexpected(std::move(e));
  }
  keepAlive(m);
  return std::unique_ptr<Connection>(new Connection(m));
}

Connection::Connection(MYSQL* mysql) : mysql_(mysql), openedAt_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (auto& entry : statements_) {
    mysql_stmt_close(entry.second.first);
  }
  mysql_close(mysql_);
}

bool Connection::LooksAlive() const {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) {
    return false;
  }
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::vector<Row>> Rows(Connection& c, std::string_view statement,
                              const std::vector<Value>& args) {
  auto result = c.Run(statement, args, /*first=*/true);
  if (!result) {
    return std::unexpected(std::move(result.error().error));
  }
  return std::move(result->rows);
}

Outcome<void> Connection::Ping() {
  if (mysql_ping(mysql_) != 0) {
    return std::unexpected(connectionFailure(mysql_, true));
  }
  return {};
}

Outcome<void> Connection::Control(std::string_view statement, bool first) {
  if (mysql_real_query(mysql_, statement.data(), statement.size()) != 0) {
    return std::unexpected(connectionFailure(mysql_, first));
  }
  if (MYSQL_RES* r = mysql_store_result(mysql_)) {
    mysql_free_result(r);
  }
  return {};
}

Outcome<ResultSet> Connection::Run(std::string_view statement, const std::vector<Value>& args,
                                   bool first, const RowSink* sink) {
  if (args.empty()) {
    return runText(statement, first, sink);
  }
  return runPrepared(statement, args, first, sink);
}

Outcome<ResultSet> Connection::runText(std::string_view statement, bool first,
                                       const RowSink* sink) {
  if (mysql_real_query(mysql_, statement.data(), statement.size()) != 0) {
    // The statement itself went out with this round trip: only a failed write (2006) proves
    // it never reached the server.
    bool notSent = first && mysql_errno(mysql_) == CR_SERVER_GONE_ERROR;
    return std::unexpected(connectionFailure(mysql_, notSent));
  }
  ResultSet out;
  // Rows are read from the connection one by one into our own rows, instead of the client
  // library first holding the whole result set in a copy of its own.
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_use_result(mysql_));
  if (!res) {
    // No result set: the statement has none, or reading it failed. A connection lost while the
    // rows came in leaves the field count at 0, so only the error code tells.
    if (mysql_field_count(mysql_) != 0 || mysql_errno(mysql_) != 0) {
      return std::unexpected(connectionFailure(mysql_, false));
    }
    out.affectedRows = mysql_affected_rows(mysql_);
    return out;
  }
  auto names = columnNames(res.get());
  unsigned n = mysql_num_fields(res.get());
  RowBuilder rows(names, out, sink);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::size_t bytes = 0;
    for (unsigned i = 0; i < n; ++i) {
      bytes += lengths[i];
    }
    Row& r = rows.Next(bytes);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        r.Add(std::nullopt);
      } else {
        r.Add(std::string_view(row[i], lengths[i]));
      }
    }
    rows.Done();
  }
  if (mysql_errno(mysql_) != 0) {
    return std::unexpected(connectionFailure(mysql_, false));
  }
  return out;
}

Outcome<MYSQL_STMT*> Connection::statementFor(std::string_view text, bool first, bool& prepared) {
  prepared = false;
  std::string key(text);
  if (auto it = statements_.find(key); it != statements_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.second);
    return it->second.first;
  }
  if (statements_.size() >= kStatementsKept) {
    forget(recent_.back());
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) {
    return std::unexpected(connectionFailure(mysql_, false));
  }
  // Preparing executes nothing: a broken connection here leaves the operation unsent.
  if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) {
    Failure f = statementFailure(st, first);
    mysql_stmt_close(st);
    return std::unexpected(std::move(f));
  }
  recent_.push_front(key);
  statements_.emplace(std::move(key), std::pair{st, recent_.begin()});
  prepared = true;
  return st;
}

void Connection::forget(std::string_view text) {
  auto it = statements_.find(std::string(text));
  if (it == statements_.end()) {
    return;
  }
  mysql_stmt_close(it->second.first);
  recent_.erase(it->second.second);
  statements_.erase(it);
}

Outcome<ResultSet> Connection::runPrepared(std::string_view statement,
                                           const std::vector<Value>& args, bool first,
                                           const RowSink* sink) {
  bool prepared = false;
  auto kept = statementFor(statement, first, prepared);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  MYSQL_STMT* st = *kept;
  // Whatever fails from here on, a statement in an unknown state is not kept.
  auto failed = [&](Failure f) {
    forget(statement);
    return std::unexpected(std::move(f));
  };
  if (mysql_stmt_param_count(st) != args.size()) {
    return failed(
        Failure{Error(Errc::kFailed, fmt::format("sql: expected {} arguments, got {}",
                                                 mysql_stmt_param_count(st), args.size())),
                false, false});
  }

  std::vector<MYSQL_BIND> params(args.size());
  std::vector<unsigned long> paramLengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params[i];
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(number);
    } else {
      const auto& text = std::get<std::string>(args[i]);
      paramLengths[i] = text.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      b.length = &paramLengths[i];
    }
  }
  if (mysql_stmt_bind_param(st, params.data()) != 0) {
    return failed(statementFailure(st, false));
  }
  if (mysql_stmt_execute(st) != 0) {
    // A kept statement's execute is the operation's first round trip: a write that failed
    // (2006) never reached the server. After a change of the table the result may have another
    // number of columns than the statement was prepared for (2057), or the server cannot prepare
    // it again itself (1615): then it is prepared afresh and run again, once. Only statements
    // with a result set (SELECTs) can meet the first; the second fails before anything is done.
    unsigned code = mysql_stmt_errno(st);
    if (!prepared && (code == CR_NEW_STMT_METADATA || code == ER_NEED_REPREPARE)) {
      forget(statement);
      return runPrepared(statement, args, first, sink);
    }
    return failed(statementFailure(st, first && !prepared && code == CR_SERVER_GONE_ERROR));
  }

  ResultSet out;
  if (mysql_stmt_field_count(st) == 0) {
    out.affectedRows = mysql_stmt_affected_rows(st);
    return out;
  }
  // The columns as this execution sent them. A kept statement's own metadata keeps the names of
  // its preparation: after the relay reordered or renamed columns of the table, only the
  // connection's copy of this execution's metadata names them right.
  std::shared_ptr<const std::vector<std::string>> names;
  if (mysql_->fields != nullptr && mysql_->field_count == mysql_stmt_field_count(st)) {
    names = columnNames(mysql_->fields, mysql_->field_count);
  } else {
    std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(st));
    if (!meta) {
      return failed(statementFailure(st, false));
    }
    names = columnNames(meta.get());
  }
  std::size_t n = names->size();
  std::vector<MYSQL_BIND> columns(n);
  std::vector<std::string> buffers(n, std::string(kColumnBuffer, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<char> isNull(n), truncated(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = columns[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers[i].data();
    b.buffer_length = kColumnBuffer;
    b.length = &lengths[i];
    b.is_null = reinterpret_cast<my_bool*>(&isNull[i]);
    b.error = reinterpret_cast<my_bool*>(&truncated[i]);
  }
  if (mysql_stmt_bind_result(st, columns.data()) != 0 || mysql_stmt_store_result(st) != 0) {
    return failed(statementFailure(st, false));
  }
  RowBuilder rows(names, out, sink);
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) {
      break;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      return failed(statementFailure(st, false));
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bytes += isNull[i] ? 0 : lengths[i];
    }
    Row& row = rows.Next(bytes);
    for (std::size_t i = 0; i < n; ++i) {
      if (isNull[i]) {
        row.Add(std::nullopt);
      } else if (lengths[i] <= kColumnBuffer) {
        row.Add(std::string_view(buffers[i].data(), lengths[i]));
      } else {
        // Too long for the column's buffer: fetch the whole value again.
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b{};
        unsigned long length = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = lengths[i];
        b.length = &length;
        if (mysql_stmt_fetch_column(st, &b, static_cast<unsigned>(i), 0) != 0) {
          return failed(statementFailure(st, false));
        }
        whole.resize(std::min<unsigned long>(length, whole.size()));
        row.Add(whole);
      }
    }
    rows.Done();
  }
  // The rows read, the statement is ready for its next execution.
  mysql_stmt_free_result(st);
  return out;
}

}  // namespace tessavi::sql
