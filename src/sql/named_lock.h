#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tessavi::sql {

class Connection;
class Database;

// A named lock of the server (GET_LOCK), held on a connection of its own outside the pool: the
// lock belongs to that connection, so the pool must never close or reuse it. The connection has
// a short wait_timeout, so that the server ends it, and frees the lock, soon after the holder
// vanished without closing it; KeepAlive() keeps it from ending while the holder lives. Every call
// blocks: run them off the I/O threads, from one thread at a time.
class NamedLock {
 public:
  // Names are at most 64 characters long; `waitTimeout` is the connection's wait_timeout.
  NamedLock(const Database& db, std::string name, std::chrono::seconds waitTimeout);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Whether this holds the lock now: kept from before, or taken now when it is free. Opens the
  // connection when there is none; a connection that fails a statement is dropped (and with it
  // the lock), so that the next call starts afresh.
  bool HoldOrTake();
  // Pings the connection, if any; one that does not answer is dropped.
  void KeepAlive();
  // Closes the connection, which releases the lock at once.
  void Close();

 private:
  bool connectionReady();
  bool held();
  bool take();

  const Database& db_;
  const std::string name_;
  const std::chrono::seconds waitTimeout_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tessavi::sql
