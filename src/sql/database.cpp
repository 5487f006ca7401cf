/*
 * Moves database operations from coroutines to worker threads, runs them there on pooled
 * connections and returns the results to the awaiting coroutines. withRetries() is the shared
 * core: it takes a connection, runs the operation, gives the connection back and repeats only
 * while the failure says that the statement was not sent. InTransaction() lends its connection to
 * the caller's function through a Transaction. Failures from a connection carry flags that decide
 * between keeping, dropping and retrying; callers see just the Error inside. Close() must come
 * after the last operation, since it ends the workers.
 */
#include "sql/database.h"

#include <mysql.h>

#include <mutex>
#include <type_traits>

#include "common/worker_pool.h"
#include "sql/connection.h"
#include "sql/pool.h"
#include "sql/statement_log.h"

namespace tessavi::sql {

namespace {

// An operation may be tried this many times on a pooled (or new) connection, then once more on
// a new one, while the connection proves unusable before the statement reaches the server.
constexpr int kPooledAttempts = 2;

// Database workers kept when there is nothing to do; more start as operations wait, up to the
// connection limit, and end after a minute without work.
constexpr std::size_t kIdleWorkers = 2;
constexpr std::chrono::milliseconds kWorkerIdleTime{60'000};

// Puts the name in backticks and doubles a backtick inside it, so that the name cannot end its own
// quoting: a`b becomes `a``b`.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') {
      out += '`';
    }
    out += c;
  }
  out += '`';
  return out;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

struct Database::Impl {
  // A maxOpen of 20 gives 2 kept workers and at most 20; a maxOpen of 1 gives 1 and 1. With 0,
  // which the pool takes as no limit, there is still one worker at most and none is kept.
  explicit Impl(const Options& o)
      : options(o),
        pool(o),
        workers(WorkerPool::Options{"sql", std::min<std::size_t>(kIdleWorkers, o.maxOpen),
                                    o.maxOpen > 0 ? o.maxOpen : 1, kWorkerIdleTime}) {}

  // Runs `op` on a connection from the pool, retrying while the connection proves unusable
  // before the statement was sent.
  template <class T, class Op>
  Result<T> withRetries(Op op) {
    Error last;
    for (int attempt = 0; attempt <= kPooledAttempts; ++attempt) {
      auto reuse = attempt < kPooledAttempts ? Pool::Reuse::kAllowed : Pool::Reuse::kNever;
      // A failed Acquire() ends the operation at once; the retries are for connections that were
      // obtained and then proved unusable.
      auto connection = pool.Acquire(reuse);
      if (!connection) {
        return std::unexpected(std::move(connection.error()));
      }
      Outcome<T> outcome = op(**connection);
      // Given back before the outcome is examined, so that no return below keeps it. Holding it
      // into the next round could make Acquire() wait for the place this thread itself occupies,
      // as with a maxOpen of 1.
      pool.Release(std::move(*connection), !outcome && outcome.error().dropConnection);
      if (outcome) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return std::move(*outcome);
        }
      }
      // Without notSent the statement may have reached the server, and a repeat could apply it
      // twice, so the failure is final.
      if (!outcome.error().notSent) {
        return std::unexpected(std::move(outcome.error().error));
      }
      last = std::move(outcome.error().error);
    }
    // Reached after three unsent attempts: 0 and 1 could reuse an idle connection, 2 had to open
    // one. The caller gets the error of the last.
    return std::unexpected(std::move(last));
  }

  Result<ResultSet> query(std::string_view statement, const std::vector<Value>& args,
                          const RowSink* sink = nullptr) {
    return withRetries<ResultSet>(
        [&](Connection& c) { return c.Run(statement, args, /*first=*/true, sink); });
  }

  // The statement in a transaction of its own; ROLLBACK when it fails.
  Result<std::uint64_t> updateInTransaction(std::string_view statement,
                                            const std::vector<Value>& args) {
    return withRetries<std::uint64_t>([&](Connection& c) -> Outcome<std::uint64_t> {
      if (auto begin = c.Control("START TRANSACTION", /*first=*/true); !begin) {
        return std::unexpected(std::move(begin.error()));
      }
      // Hands the failure on after trying a ROLLBACK. A connection already marked for dropping
      // gets none; one whose ROLLBACK fails is marked as well, because a transaction left open on
      // it would pass to the next operation that takes it from the pool.
      auto rollbackAfter = [&](Failure f) {
        if (!f.dropConnection && !c.Control("ROLLBACK", false)) {
          f.dropConnection = true;
        }
        return std::unexpected(std::move(f));
      };
      auto updated = c.Run(statement, args, false);
      if (!updated) {
        return rollbackAfter(std::move(updated.error()));
      }
      if (auto commit = c.Control("COMMIT", false); !commit) {
        return rollbackAfter(std::move(commit.error()));
      }
      return updated->affectedRows;
    });
  }

  Status ping() {
    return withRetries<void>([](Connection& c) { return c.Ping(); });
  }

  void log(const std::source_location& at, std::chrono::steady_clock::time_point start,
           std::uint64_t rows, std::string_view statement, const std::vector<Value>& args,
           const Error* error) {
    // The entry only points to the error, which may be a local of the caller: it is formatted and
    // written before this returns. A null error means success.
    Entry entry{Position(at), millisecondsSince(start), rows, ShowStatement(statement, args),
                error};
    statementLog.Write(FormatEntry(entry));
  }

  // Comes first because statementLog and the pool's set-up depend on the same settings; members go
  // in reverse order, so the log outlives the workers that write to it.
  const Options options;
  StatementLog statementLog{options.statementLogFd};
  Pool pool;
  // Declared after the pool, so that it is joined before the pool closes its connections.
  WorkerPool workers;
};

Database::Load Database::CurrentLoad() const {
  // The two counts are taken one after the other, not under a common lock, so under load they may
  // belong to slightly different moments.
  WorkerPool::Counts workers = impl_->workers.Load();
  return Load{impl_->pool.OpenCount(), workers.busy, workers.waiting};
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(const Options& options,
                                                 std::source_location openedAt) {
  // Idempotent, and made safe for concurrent callers by the library itself.
  mysql_library_init(0, nullptr, nullptr);

  auto impl = std::make_unique<Impl>(options);
  auto failed = [&](Error error) {
    impl->statementLog.Write(FormatOpenFailure(Position(openedAt), error.text));
    return std::unexpected(std::move(error));
  };
  // If this fails there is no connection to release: Acquire() has already taken its place out of
  // the count.
  auto connection = impl->pool.Acquire(Pool::Reuse::kNever);
  if (!connection) {
    return failed(std::move(connection.error()));
  }
  auto version = (*connection)->Run("SELECT VERSION()", {}, true);
  if (!version) {
    // Dropped whatever the failure's own flag says, since the pool is given up together with impl.
    impl->pool.Release(std::move(*connection), true);
    return failed(std::move(version.error().error));
  }
  auto pong = (*connection)->Ping();
  if (!pong) {
    impl->pool.Release(std::move(*connection), true);
    return failed(std::move(pong.error().error));
  }
  // The checked connection stays in the pool as an idle one, ready for the first operation.
  impl->pool.Release(std::move(*connection), false);
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

boost::asio::awaitable<Result<std::vector<Row>>> Database::Find(std::string statement,
                                                                std::vector<Value> args,
                                                                std::source_location at) {
  // Taken before the work is handed over, so the logged duration includes waiting for a worker and
  // for a connection.
  auto start = std::chrono::steady_clock::now();
  Impl& impl = *impl_;
  // Capturing by reference works because the arguments were taken by value and live in the
  // coroutine's frame, which stays suspended until the worker is done. Changing them to references
  // would tie them to the caller's objects.
  co_return co_await impl.workers.Run([&]() -> Result<std::vector<Row>> {
    auto result = impl.query(statement, args);
    if (!result) {
      impl.log(at, start, 0, statement, args, &result.error());
      return std::unexpected(std::move(result.error()));
    }
    impl.log(at, start, result->rows.size(), statement, args, nullptr);
    return std::move(result->rows);
  });
}

boost::asio::awaitable<Result<std::uint64_t>> Database::ForEach(std::string statement,
                                                                std::vector<Value> args,
                                                                RowSink onRow,
                                                                std::source_location at) {
  auto start = std::chrono::steady_clock::now();
  Impl& impl = *impl_;
  co_return co_await impl.workers.Run([&]() -> Result<std::uint64_t> {
    // A retry happens only when the statement was not sent, so onRow does not get the rows of an
    // earlier attempt again.
    auto result = impl.query(statement, args, &onRow);
    if (!result) {
      impl.log(at, start, 0, statement, args, &result.error());
      return std::unexpected(std::move(result.error()));
    }
    impl.log(at, start, result->rowCount, statement, args, nullptr);
    return result->rowCount;
  });
}

boost::asio::awaitable<Result<std::uint64_t>> Database::ForEachUnlogged(std::string statement,
                                                                        RowSink onRow) {
  Impl& impl = *impl_;
  co_return co_await impl.workers.Run([&]() -> Result<std::uint64_t> {
    auto result = impl.query(statement, {}, &onRow);
    if (!result) {
      return std::unexpected(std::move(result.error()));
    }
    return result->rowCount;
  });
}

boost::asio::awaitable<Result<Row>> Database::First(std::string statement, std::vector<Value> args,
                                                    std::source_location at) {
  auto start = std::chrono::steady_clock::now();
  Impl& impl = *impl_;
  co_return co_await impl.workers.Run([&]() -> Result<Row> {
    auto result = impl.query(statement, args);
    // An empty result is turned into an error before the check below, so that it is logged and
    // returned like any other failure.
    if (result && result->rows.empty()) {
      result = Fail(Errc::kNotFound, "record not found");
    }
    if (!result) {
      impl.log(at, start, 0, statement, args, &result.error());
      return std::unexpected(std::move(result.error()));
    }
    // The whole result has been read, and its full row count is logged although only the first row
    // is returned; a statement that can match many rows should limit itself.
    impl.log(at, start, result->rows.size(), statement, args, nullptr);
    return std::move(result->rows.front());
  });
}

boost::asio::awaitable<Result<std::uint64_t>> Database::Update(
    std::string table, std::vector<std::pair<std::string, Value>> assignments,
    std::vector<std::pair<std::string, Value>> conditions, std::source_location at) {
  auto start = std::chrono::steady_clock::now();
  std::string statement = "UPDATE " + quoteIdentifier(table) + " SET ";
  std::vector<Value> args;
  // Values are appended in the order of their placeholders, assignments first and conditions after
  // them. Columns a and b with the condition k give SET `a`=?,`b`=? WHERE `k` = ? and the values
  // of a, b, k.
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) {
      statement += ',';
    }
    statement += quoteIdentifier(assignments[i].first) + "=?";
    args.push_back(assignments[i].second);
  }
  Impl& impl = *impl_;
  // Decided here without a worker or a connection. The logged statement ends after its SET part,
  // with only the assigned values.
  if (conditions.empty()) {
    // Never sent: an UPDATE without a condition would change every row of the table.
    Error error(Errc::kRefused, "WHERE conditions required");
    impl.log(at, start, 0, statement, args, &error);
    co_return std::unexpected(std::move(error));
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    statement += i == 0 ? " WHERE " : " AND ";
    statement += quoteIdentifier(conditions[i].first) + " = ?";
    args.push_back(conditions[i].second);
  }
  co_return co_await impl.workers.Run([&]() -> Result<std::uint64_t> {
    auto changed = impl.updateInTransaction(statement, args);
    impl.log(at, start, changed ? *changed : 0, statement, args,
             changed ? nullptr : &changed.error());
    return changed;
  });
}

boost::asio::awaitable<Status> Database::InTransaction(std::function<Status(Transaction&)> work) {
  Impl& impl = *impl_;
  co_return co_await impl.workers.Run([&]() -> Status {
    // The connection may be retried only while START TRANSACTION proves it unusable.
    Status outcome;
    auto done = impl.withRetries<void>([&](Connection& c) -> Outcome<void> {
      if (auto begin = c.Control("START TRANSACTION", /*first=*/true); !begin) {
        return std::unexpected(std::move(begin.error()));
      }
      // Lives only for this call and refers to this connection, so `work` must not keep a
      // reference to it.
      Transaction tx(impl, c);
      outcome = work(tx);
      if (outcome) {
        if (auto commit = c.Control("COMMIT", false); !commit) {
          outcome = std::unexpected(commit.error().error);
          // When the failed COMMIT already condemned the connection, the ROLLBACK is skipped;
          // otherwise its success decides whether the connection can be kept.
          bool drop = commit.error().dropConnection || !c.Control("ROLLBACK", false);
          // The last flag, notSent, is false on purpose: `work` has run, and a retry would run it
          // a second time.
          return std::unexpected(Failure{outcome.error(), drop, false});
        }
        return {};
      }
      // A statement may have broken the connection even if `work` returned some other error, so
      // broken_ is asked first and a ROLLBACK goes only to a usable connection.
      bool drop = tx.broken_ || !c.Control("ROLLBACK", false);
      return std::unexpected(Failure{outcome.error(), drop, false});
    });
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    return {};
  });
}

Result<std::vector<Row>> Transaction::Find(std::string_view statement,
                                           const std::vector<Value>& args,
                                           std::source_location at) {
  auto start = std::chrono::steady_clock::now();
  auto result = connection_.Run(statement, args, false);
  if (!result) {
    // Once set it stays set, so a later statement cannot hide an earlier break from
    // InTransaction().
    broken_ = broken_ || result.error().dropConnection;
    impl_.log(at, start, 0, statement, args, &result.error().error);
    return std::unexpected(std::move(result.error().error));
  }
  impl_.log(at, start, result->rows.size(), statement, args, nullptr);
  return std::move(result->rows);
}

Result<std::uint64_t> Transaction::Exec(std::string_view statement, const std::vector<Value>& args,
                                        std::source_location at) {
  auto start = std::chrono::steady_clock::now();
  auto result = connection_.Run(statement, args, false);
  if (!result) {
    broken_ = broken_ || result.error().dropConnection;
    impl_.log(at, start, 0, statement, args, &result.error().error);
    return std::unexpected(std::move(result.error().error));
  }
  impl_.log(at, start, result->affectedRows, statement, args, nullptr);
  return result->affectedRows;
}

Result<std::unique_ptr<Connection>> Database::OpenDedicated() const {
  // Bypasses the pool, so the connection is not in OpenCount() and belongs to the caller alone.
  return Connection::Open(impl_->options);
}

boost::asio::awaitable<Status> Database::Ping() {
  Impl& impl = *impl_;
  co_return co_await impl.workers.Run([&impl] { return impl.ping(); });
}

Status Database::PingBlocking() {
  // Runs on the calling thread, which may wait in Acquire() for a free connection.
  return impl_->ping();
}

void Database::Close() {
  // Workers first: their operations still release connections. One released after the limits are
  // set to 0 would be kept idle for kIdleGrace instead of being closed here.
  impl_->workers.Close();
  impl_->pool.SetLimits(0, 0, std::chrono::seconds(0), std::chrono::seconds(0));
}

void Database::SetLimits(std::size_t maxIdle, std::size_t maxOpen, std::chrono::seconds maxLifetime,
                         std::chrono::seconds maxIdleTime) {
  impl_->pool.SetLimits(maxIdle, maxOpen, maxLifetime, maxIdleTime);
}

}  // namespace tessavi::sql
