#include "store/schema.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tessavi::store {

namespace {

constexpr std::string_view kVersionTable =
    "CREATE TABLE IF NOT EXISTS `schema_version` ("
    "`version` INT UNSIGNED NOT NULL PRIMARY KEY, "
    "`applied_at` BIGINT NOT NULL"
    ") ENGINE=InnoDB";

// One step from the version before it. Every statement may meet its own work done already (a
// step that was cut short is run again whole): CREATE TABLE IF NOT EXISTS, ADD COLUMN IF NOT
// EXISTS.
struct Step {
  int version;
  std::array<std::string_view, 4> statements;
};

constexpr std::array<Step, 4> kSteps{{
    {1,
     {
         // Every result; `origin` tells the instance that wrote it, `id` the order of writing.
         // The message's bytes are kept as they were cut (a cut may leave invalid UTF-8).
         "CREATE TABLE IF NOT EXISTS `probe_results` ("
         "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
         "`origin` CHAR(16) CHARACTER SET ascii NOT NULL, "
         "`channel_id` BIGINT NOT NULL, "
         "`time` BIGINT NOT NULL, "
         "`kind` VARCHAR(16) CHARACTER SET ascii NOT NULL, "
         "`class` VARCHAR(32) CHARACTER SET ascii NOT NULL, "
         "`ok` TINYINT NOT NULL, "
         "`ms` BIGINT NOT NULL, "
         "`ttft_ms` INT NULL, "
         "`tokens_per_second` DECIMAL(9,1) NULL, "
         "`message` VARBINARY(120) NOT NULL, "
         "KEY `by_channel` (`channel_id`, `id`), "
         "KEY `by_time` (`time`)"
         ") ENGINE=InnoDB",
         "CREATE TABLE IF NOT EXISTS `revocations` ("
         "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
         "`signature` VARBINARY(32) NOT NULL, "
         "`issued` BIGINT NOT NULL, "
         "`expires` BIGINT NOT NULL, "
         "UNIQUE KEY `by_signature` (`signature`), "
         "KEY `by_expiry` (`expires`)"
         ") ENGINE=InnoDB",
     }},
    // ---- Step 2: the event log and the sweeps' memory ------------------------------------
    {2,
     {
         // Every event, `id` its number for every instance (the API's event id). The texts'
         // bytes are kept as they were cut.
         "CREATE TABLE IF NOT EXISTS `events` ("
         "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
         "`origin` CHAR(16) CHARACTER SET ascii NOT NULL, "
         "`time` BIGINT NOT NULL, "
         "`type` VARCHAR(32) CHARACTER SET ascii NOT NULL, "
         "`channel_id` BIGINT NOT NULL, "
         "`channel_name` VARBINARY(1024) NOT NULL, "
         "`old_status` BIGINT NOT NULL, "
         "`new_status` BIGINT NOT NULL, "
         "`who` VARCHAR(16) CHARACTER SET ascii NOT NULL, "
         "`user_id` BIGINT NOT NULL, "
         "`user_name` VARBINARY(1024) NOT NULL, "
         "`why` VARBINARY(1024) NOT NULL, "
         "`class` VARCHAR(32) CHARACTER SET ascii NOT NULL, "
         "`message` VARBINARY(4096) NOT NULL, "
         "KEY `by_time` (`time`)"
         ") ENGINE=InnoDB",
         // One row that writers of events lock (SELECT ... FOR UPDATE) around their INSERT, so
         // that events become visible in the order of their ids and a reader that saw an id
         // has seen every lower one.
         "CREATE TABLE IF NOT EXISTS `event_order` ("
         "`name` VARCHAR(16) CHARACTER SET ascii NOT NULL PRIMARY KEY"
         ") ENGINE=InnoDB",
         "INSERT IGNORE INTO `event_order` (`name`) VALUES ('events')",
         // What the sweeps remember of each channel: failed sweeps in a row (status 1),
         // successful ones in a row (status 3), and whether a sweep disabled it. A channel with
         // nothing to remember has no row.
         "CREATE TABLE IF NOT EXISTS `sweep_memory` ("
         "`channel_id` BIGINT NOT NULL PRIMARY KEY, "
         "`failures` INT UNSIGNED NOT NULL, "
         "`successes` INT UNSIGNED NOT NULL, "
         "`disabled_by_sweep` TINYINT NOT NULL"
         ") ENGINE=InnoDB",
     }},
    // ---- End of step 2 -------------------------------------------------------------------
    // Step 3: the rollups per channel and hour and per channel and UTC day (store/rollup.h):
    // counted results, their failures, results counted apart, and three histograms of nine
    // buckets each (latency of successes, time to the first token, tokens per second). Keyed
    // by period first: a window is one range of the key, new rows go to its end, and the purges
    // take its beginning.
    {3,
     {
         // Per channel and hour; `start` is the hour's first second.
         "CREATE TABLE IF NOT EXISTS `rollup_hourly` ("
         "`channel_id` BIGINT NOT NULL, "
         "`start` BIGINT NOT NULL, "
         "`probes` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`failures` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`apart` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_0` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_1` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_2` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_3` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_4` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_5` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_6` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_7` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`lat_8` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_0` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_1` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_2` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_3` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_4` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_5` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_6` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_7` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`ttft_8` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_0` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_1` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_2` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_3` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_4` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_5` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_6` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_7` INT UNSIGNED NOT NULL DEFAULT 0, "
         "`tps_8` INT UNSIGNED NOT NULL DEFAULT 0, "
         "PRIMARY KEY (`start`, `channel_id`)"
         ") ENGINE=InnoDB",
         // Per channel and UTC day; `start` is the day's first second. The same columns, so
         // that the two can never drift apart.
         "CREATE TABLE IF NOT EXISTS `rollup_daily` LIKE `rollup_hourly`",
     }},
    // Step 4: the sweeps' maintenance pause, one row while there is one: until when no sweep
    // changes a status (Unix seconds), since when, and the operator who set it.
    {4,
     {
         "CREATE TABLE IF NOT EXISTS `sweep_pause` ("
         "`name` VARCHAR(16) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
         "`until` BIGINT NOT NULL, "
         "`since` BIGINT NOT NULL, "
         "`user_id` BIGINT NOT NULL, "
         "`user_name` VARBINARY(1024) NOT NULL"
         ") ENGINE=InnoDB",
     }},
}};

// The tables of the current version and the rights the service needs on each.
struct Needed {
  std::string_view table;
  bool write;   // INSERT and DELETE besides SELECT
  bool update;  // UPDATE too (the rollups' upserts)
};
constexpr std::array<Needed, 9> kNeeded{{
    {"schema_version", false, false},
    {"probe_results", true, false},
    {"revocations", true, false},
    {"events", true, false},
    {"event_order", false, false},
    {"sweep_memory", true, false},
    {"rollup_hourly", true, true},
    {"rollup_daily", true, true},
    {"sweep_pause", true, false},
}};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<int> SchemaVersion(sql::Connection& c) {
  auto rows = sql::Rows(c, "SELECT COALESCE(MAX(`version`), 0) AS v FROM `schema_version`");
  if (!rows) {
    if (rows.error().native == kNoSuchTable) {
      return 0;
    }
    return std::unexpected(std::move(rows.error()));
  }
  return rows->empty() ? 0 : static_cast<int>(rows->front().Int("v"));
}

Result<Migration> Migrate(sql::Connection& c) {
  auto found = SchemaVersion(c);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  Migration m{*found, *found};
  if (m.from > kSchemaVersion) {
    return Fail(Errc::kRefused, fmt::format("存储库的版本 {} 比这个版本的 tessavi 认识的 {} 新",
                                            m.from, kSchemaVersion));
  }
  if (m.from == kSchemaVersion) {
    return m;
  }
  if (auto created = sql::Rows(c, kVersionTable); !created) {
    return std::unexpected(std::move(created.error()));
  }
  for (const Step& step : kSteps) {
    if (step.version <= m.to) {
      continue;
    }
    for (std::string_view statement : step.statements) {
      if (statement.empty()) {
        continue;
      }
      if (auto done = sql::Rows(c, statement); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    auto recorded =
        sql::Rows(c, "INSERT INTO `schema_version` (`version`, `applied_at`) VALUES (?, ?)",
                  {std::int64_t{step.version}, unixNow()});
    if (!recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    m.to = step.version;
  }
  return m;
}

std::vector<std::string> MissingRights(sql::Connection& c) {
  std::vector<std::string> missing;
  auto tryRight = [&](std::string_view right, std::string_view table,
                      const std::string& statement) {
    if (auto tried = sql::Rows(c, statement); !tried) {
      missing.push_back(fmt::format("{} {}：{}", right, table, tried.error().text));
    }
  };
  // Nothing below changes a row; the transaction is rolled back all the same.
  const bool inTransaction = static_cast<bool>(c.Control("START TRANSACTION", true));
  for (const Needed& n : kNeeded) {
    tryRight("SELECT", n.table, fmt::format("SELECT * FROM `{}` LIMIT 0", n.table));
    if (n.write) {
      tryRight("INSERT", n.table,
               fmt::format("INSERT INTO `{0}` SELECT * FROM `{0}` WHERE 1 = 0", n.table));
      tryRight("DELETE", n.table, fmt::format("DELETE FROM `{}` WHERE 1 = 0", n.table));
    }
    if (n.update) {
      tryRight("UPDATE", n.table,
               fmt::format("UPDATE `{}` SET `probes` = `probes` WHERE 1 = 0", n.table));
    }
  }
  tryRight("SELECT ... FOR UPDATE", "event_order",
           "SELECT `name` FROM `event_order` WHERE `name` = 'events' FOR UPDATE");
  if (inTransaction) {
    (void)c.Control("ROLLBACK", false);
  }
  return missing;
}

}  // namespace tessavi::store
