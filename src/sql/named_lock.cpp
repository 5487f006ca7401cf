/*
 * Holds a server-side named lock through one dedicated connection, whose session owns it.
 * HoldOrTake() remembers no answer but asks the server again, and a statement that fails drops the
 * connection, so the next call opens another.
 */
#include "sql/named_lock.h"

#include <fmt/format.h>

#include <utility>

#include "sql/connection.h"
#include "sql/database.h"

namespace tessavi::sql {

NamedLock::NamedLock(const Database& db, std::string name, std::chrono::seconds waitTimeout)
    : db_(db), name_(std::move(name)), waitTimeout_(waitTimeout) {}

NamedLock::~NamedLock() = default;

bool NamedLock::HoldOrTake() {
  return held() || take();
}

void NamedLock::KeepAlive() {
  if (connection_ && !connection_->Ping()) {
    connection_.reset();
  }
}

void NamedLock::Close() {
  connection_.reset();
}

bool NamedLock::connectionReady() {
  if (connection_) {
    return true;
  }
  auto opened = db_.OpenDedicated();
  if (!opened) {
    return false;
  }
  auto timeout =
      (*opened)->Control(fmt::format("SET SESSION wait_timeout = {}", waitTimeout_.count()), true);
  // `opened` still owns the connection here, so a failure closes it and none is kept without its
  // timeout.
  if (!timeout) {
    return false;
  }
  connection_ = std::move(*opened);
  return true;
}

bool NamedLock::held() {
  if (!connection_) {
    return false;
  }
  auto held = connection_->Run("SELECT IS_USED_LOCK(?) = CONNECTION_ID() AS held", {name_}, true);
  if (!held) {
    connection_.reset();  // gone with its connection, or in an unknown state
    return false;
  }
  // For a free lock IS_USED_LOCK and the comparison give NULL, which Int() reads as 0.
  return !held->rows.empty() && held->rows.front().Int("held") == 1;
}

bool NamedLock::take() {
  if (!connectionReady()) {
    return false;
  }
  // Timeout 0 never waits: a lock held elsewhere gives 0, and the connection stays for the next
  // try.
  auto taken = connection_->Run("SELECT GET_LOCK(?, 0) AS taken", {name_}, true);
  if (!taken) {
    connection_.reset();
    return false;
  }
  return !taken->rows.empty() && taken->rows.front().Int("taken") == 1;
}

}  // namespace tessavi::sql
