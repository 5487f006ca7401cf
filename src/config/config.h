#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/listen_address.h"

// The service's settings, read once from the environment at start-up and then only passed
// around.
namespace tessavi::config {

// Returns the environment variable `key` when it is set to a non-empty text, else `fallback`.
std::string getEnv(const char* key, const char* fallback);

// The failure classes SWEEP_DISABLE_AT_ONCE may name, as the probe spells them.
inline constexpr std::string_view kAtOnceClasses[] = {"auth",     "quota",      "rate_limited",
                                                      "model",    "timeout",    "network",
                                                      "upstream", "bad_answer", "config"};

// Each setting under the name of its environment variable, stored exactly as read (no trimming,
// no check of form): Load() checks the ones that must have a form, in start-up's order.
struct Settings {
  std::string DB_HOST = "127.0.0.1";
  std::string DB_PORT = "3366";  // stays text
  std::string DB_USER = "root";
  std::string DB_PASSWORD;  // empty: no password
  std::string DB_NAME = "quenlo_v2";
  std::string SESSION_SECRET;  // empty: start-up makes a random key (SessionKey)
  // The lowest `role` of `users` that may sign in and pass the access gate. The relay's table
  // holds its customers too, who must not steer channels. Must be an integer (ParseRole).
  std::string LOGIN_MIN_ROLE = "10";
  // Where the service listens: "host:port", the host an IP address or nothing for every local
  // address.
  std::string LISTEN_ADDR = ":8080";
  // Client connections open at once (further bounded by the open-file limit), and from one
  // client address (IPv6: one /64) unless it is a trusted proxy. Whole numbers from 1.
  std::string MAX_CONNECTIONS = "10000";
  std::string MAX_CONNECTIONS_PER_CLIENT = "256";
  // Proxies in front of the service: addresses or CIDR ranges, separated by commas or blanks.
  // Default none.
  std::string TRUSTED_PROXIES;
  // Sign-ins that did not succeed, counted per account name and client address and per client
  // address within a window that starts with the first failure; past a count, further attempts
  // are refused until the window has passed. 0 turns a count off.
  std::string LOGIN_FAILURES_PER_NAME = "10";
  std::string LOGIN_FAILURES_PER_ADDRESS = "100";
  std::string LOGIN_FAILURE_WINDOW = "15m";  // a duration: "900s", "15m", "1h30m"
  // Scheduled sweeps of every channel of status 1 and 3: the interval (a duration; empty: no
  // sweeps), the probes of a sweep in flight at once, failed sweeps in a row before a channel is
  // disabled automatically (0: never), which channels of status 3 successful sweeps enable again
  // (off, own: those this process disabled, all) and after how many in a row, the failure
  // classes that disable after one failed sweep (a list; "none", or set empty, for none),
  // whether rate limits count as failures, whether the last channel of a model stays (on, off),
  // whether sweeps only say what they would change (on, off), and where notices go.
  std::string SWEEP_INTERVAL;
  std::string SWEEP_CONCURRENCY = "8";
  std::string SWEEP_DISABLE_AFTER = "0";
  std::string SWEEP_REENABLE = "off";
  std::string SWEEP_REENABLE_AFTER = "2";
  std::string SWEEP_DISABLE_AT_ONCE = "auth,quota";
  std::string SWEEP_COUNT_RATE_LIMITS = "off";
  std::string SWEEP_KEEP_LAST = "on";
  std::string SWEEP_DRY_RUN = "off";
  std::string WEBHOOK_URL;
  // Whether operators' status changes (the status routes) are posted to WEBHOOK_URL too: on or
  // off.
  std::string WEBHOOK_OPERATOR_CHANGES = "off";
  // What a sweep runs on each channel: the probe ("probe"), or the streaming measurement
  // ("stream"), which spends tokens and does not write the row's response time.
  std::string SWEEP_PROBE = "probe";
  // The output tokens a streaming measurement asks for (max_tokens): a whole number, 16 to 4096.
  std::string SPEED_MAX_TOKENS = "128";
  // How long a stop (SIGTERM, SIGINT) lets requests in flight finish (a duration), longer than
  // one probe's 30 s.
  std::string SHUTDOWN_TIMEOUT = "35s";
  // The bearer token that GET /metrics asks for; empty: the route does not exist.
  std::string METRICS_TOKEN;
  // For tests only: every client time limit shortened to this percentage (1 to 100).
  std::string TEST_TIME_LIMIT_PERCENT = "100";

  // The store: a database of the service's own for probe results and sign-out revocations
  // (empty: everything stays in memory), on a server reached like the relay's database; each
  // STORE_* connection setting defaults to its DB_* value.
  std::string STORE_DB;
  std::string STORE_HOST;
  std::string STORE_PORT;
  std::string STORE_USER;
  std::string STORE_PASSWORD;
  // For tests only: results kept for the store while it cannot be written, at most.
  std::string TEST_STORE_BACKLOG = "100000";
  // How long the store keeps raw results (a duration, at least an hour: "7d", "168h").
  std::string STORE_RETENTION = "7d";
  // For tests only: how often the store purges what is past its keeping (a duration).
  std::string TEST_STORE_PURGE_EVERY = "1h";

  // The settings of the process environment, defaults where a variable is unset or empty.
  static Settings FromEnvironment();
};

// Which channels of status 3 a successful sweep probe enables again (SWEEP_REENABLE): none,
// those this process disabled, or all.
enum class Reenable { kOff, kOwn, kAll };

// What a sweep runs on each channel (SWEEP_PROBE): the probe, or the streaming measurement.
enum class SweepProbe { kProbe, kStream };

// The settings that have a form, each read and checked once by Load(); the others (the database,
// the secrets) are used as Settings holds them.
struct Config {
  std::int64_t loginMinRole = 10;
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerClient = 256;
  std::vector<IpRange> trustedProxies;
  int timeLimitPercent = 100;  // every client time limit shortened to this percentage
  ListenAddress listen;
  std::size_t loginFailuresPerName = 10;
  std::size_t loginFailuresPerAddress = 100;
  std::chrono::seconds loginFailureWindow{15 * 60};
  std::chrono::seconds sweepInterval{0};  // 0: no scheduled sweeps
  std::size_t sweepConcurrency = 8;
  std::size_t sweepDisableAfter = 0;
  Reenable sweepReenable = Reenable::kOff;
  std::size_t sweepReenableAfter = 2;
  // Names of probe failure classes (those a probe can fail with: not "ok" or "other").
  std::vector<std::string> sweepDisableAtOnce{"auth", "quota"};
  bool sweepCountRateLimits = false;
  bool sweepKeepLast = true;
  bool sweepDryRun = false;
  std::string webhookUrl;  // empty: no notices
  bool webhookOperatorChanges = false;
  SweepProbe sweepProbe = SweepProbe::kProbe;
  std::size_t speedMaxTokens = 128;
  std::chrono::seconds shutdownTimeout{35};

  // The store (STORE_DB): its database name, empty without a store, and the bound of its backlog.
  std::string storeDb;
  std::size_t storeBacklog = 100000;
  std::chrono::seconds storeRetention{7 * 24 * 3600};
  std::chrono::seconds storePurgeEvery{3600};
};

// Reads every setting of `settings` that has a form, in the order start-up reports them. Fails
// with the first invalid one, its text naming it: "MAX_CONNECTIONS 设置无效:...".
Result<Config> Load(const Settings& settings);

// A role setting read as a whole signed decimal 64-bit integer ("-5" and "100" are, " 10", "+1",
// "1e2" and "" are not).
Result<std::int64_t> ParseRole(std::string_view text);

// A count setting: a whole decimal number from `min` to `max`.
Result<std::size_t> ParseCount(std::string_view text, std::size_t min, std::size_t max);

// A database name of the store: 1 to 64 ASCII letters, digits and underscores, not all digits,
// and not the relay's database on the same server (`relay`: DB_NAME, `sameServer`: whether
// STORE_HOST and STORE_PORT are DB_HOST and DB_PORT). Empty is no store.
Result<std::string> ParseStoreDb(std::string_view text, std::string_view relay, bool sameServer);

// A duration setting: one or more groups of a whole number and a unit (s, m, h or d), at least
// one second in all ("90s", "15m", "1h30m", "7d").
Result<std::chrono::seconds> ParseDuration(std::string_view text);

// The key that signs the session cookie: the bytes of SESSION_SECRET, or, when that is empty, 32
// random bytes (then one process-log line says that sessions will not survive a restart).
Result<std::string> SessionKey(const Settings& settings);

// Warnings about secrets among the settings that are set but short enough to be guessed: a
// SESSION_SECRET of fewer than 32 bytes, a METRICS_TOKEN of fewer than 16 characters. Both still
// work; start-up logs each warning and --check reports it.
std::vector<std::string> ShortSecrets(const Settings& settings);

}  // namespace tessavi::config
