// The sweeps' maintenance pause: one row of `sweep_pause`, written at once by the instance an
// operator asked, read back by every instance with what the others wrote.

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "store/store.h"

namespace tessavi::store {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kPauseColumns = "`until`, `since`, `user_id`, `user_name`";

Pause pauseOf(const sql::Row& row) {
  return Pause{row.Int("until"), row.Int("since"), row.Int("user_id"), row.Text("user_name")};
}

}  // namespace

asio::awaitable<Status> Store::WritePause(Pause pause) {
  Status stored = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
    // REPLACE needs INSERT and DELETE, the rights the service has on its tables.
    const std::vector<sql::Value> args{pause.until, pause.since, pause.userId, pause.userName};
    auto replaced = tx.Exec(
        "REPLACE INTO `sweep_pause` (`name`, `until`, `since`, `user_id`, `user_name`) VALUES "
        "('sweeps', ?, ?, ?, ?)",
        args);
    if (!replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
    return {};
  });
  note(stored, "写入维护暂停");
  if (stored) {
    std::lock_guard lock(pauseMutex_);
    pause_ = std::move(pause);
    ++pauseWrites_;
  }
  co_return stored;
}

asio::awaitable<Result<std::optional<Pause>>> Store::EndPause(std::int64_t now) {
  std::optional<Pause> ended;
  Status stored = co_await db_->InTransaction([&](sql::Transaction& tx) -> Status {
    auto rows = tx.Find(fmt::format("SELECT {} FROM `sweep_pause` WHERE `name` = 'sweeps' FOR "
                                    "UPDATE",
                                    kPauseColumns),
                        {});
    if (!rows) {
      return std::unexpected(std::move(rows.error()));
    }
    if (!rows->empty() && rows->front().Int("until") > now) {
      ended = pauseOf(rows->front());
    }
    if (auto deleted = tx.Exec("DELETE FROM `sweep_pause` WHERE `name` = 'sweeps'", {}); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return {};
  });
  note(stored, "写入维护暂停");
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  std::lock_guard lock(pauseMutex_);
  pause_.reset();
  ++pauseWrites_;
  co_return ended;
}

std::optional<Pause> Store::LastPause() const {
  std::lock_guard lock(pauseMutex_);
  return pause_;
}

asio::awaitable<void> Store::followPause() {
  std::uint64_t writes = 0;
  {
    std::lock_guard lock(pauseMutex_);
    writes = pauseWrites_;
  }
  auto rows = co_await db_->Find(
      fmt::format("SELECT {} FROM `sweep_pause` WHERE `name` = 'sweeps'", kPauseColumns));
  note(rows ? Status{} : Status(std::unexpected(rows.error())), "读取维护暂停");
  if (!rows) {
    co_return;  // what was read last stands
  }
  std::lock_guard lock(pauseMutex_);
  if (writes != pauseWrites_) {
    co_return;  // a write here came after this reading began: it is newer
  }
  if (rows->empty()) {
    pause_.reset();
  } else {
    pause_ = pauseOf(rows->front());
  }
}

}  // namespace tessavi::store
