#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/login_throttle.h"
#include "common/ip.h"
#include "config/config.h"
#include "fleet/events.h"
#include "fleet/sweeper.h"
#include "fleet/webhook.h"
#include "httpclient/client.h"
#include "metrics/exposition.h"
#include "model/channel.h"
#include "password/verify.h"
#include "probe/history.h"
#include "probe/probe.h"
#include "probe/speed.h"
#include "session/revocations.h"
#include "session/session.h"
#include "sql/database.h"
#include "store/store.h"

namespace tessavi {

// Where the relay's database is, as the settings give it (DB_USER, DB_PASSWORD, DB_HOST, DB_PORT,
// DB_NAME).
sql::Options DatabaseOptions(const config::Settings& settings);

// Where the store is (STORE_USER, STORE_PASSWORD, STORE_HOST, STORE_PORT, STORE_DB), with shorter
// time limits than the relay's database, and without a statement log: its statements are no
// operation of a route.
sql::Options StoreOptions(const config::Settings& settings);

// The application: the settings and the services that every request shares, built once by
// main() at start-up and handed to the handlers where the route table binds them. Nothing of it
// is reached through a global.
class App {
 public:
  // What start-up read from the settings that must have a form.
  struct Checked {
    std::int64_t loginMinRole = 10;
    std::vector<IpRange> trustedProxies;
    LoginThrottle::Limits throttle;
    fleet::SweepSettings sweeps;
    // Where operators' status changes are posted (WEBHOOK_URL when WEBHOOK_OPERATOR_CHANGES is
    // on); empty: nowhere.
    std::string operatorWebhookUrl;
    std::size_t speedMaxTokens = 128;  // SPEED_MAX_TOKENS
  };

  // The parts whose making has start-up messages of its own (the database, the session key and
  // the checked settings) are made by main() in its fixed order and handed in.
  App(config::Settings settings, Checked checked, std::unique_ptr<sql::Database> db,
      std::string sessionKey, std::unique_ptr<store::Store> store = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const config::Settings& Settings() const { return settings_; }
  // The relay's database: the pool the record functions of model/ work on.
  sql::Database& Db() { return *db_; }
  // The session cookie's codec and attributes.
  const session::Store& Sessions() const { return sessions_; }
  // Session cookies signed out on this instance before they expired.
  session::Revocations& Revocations() { return revocations_; }
  // Password verification on its own pool.
  password::Verifier& Passwords() { return passwords_; }
  // The probe's HTTP client: one libcurl multi handle on a thread of its own.
  httpclient::Client& Probes() { return probes_; }
  // The lowest role that may sign in and pass the access gate (LOGIN_MIN_ROLE).
  std::int64_t LoginMinRole() const { return checked_.loginMinRole; }
  // The proxies in front of the service (TRUSTED_PROXIES).
  const std::vector<IpRange>& TrustedProxies() const { return checked_.trustedProxies; }
  // Sign-in failures per name and client address.
  LoginThrottle& Throttle() { return throttle_; }
  // The last probe results of every channel, as this process saw them.
  probe::ProbeHistory& History() { return history_; }
  // The probe, by hand and in sweeps.
  probe::Prober& Prober() { return prober_; }
  // The streaming measurement, by hand.
  probe::SpeedMeter& Speed() { return speed_; }
  // Sweeps of the whole fleet, scheduled or not.
  fleet::Sweeper& Sweeper() { return sweeper_; }
  // Who changed which channel's status, when and why: the last events of this instance (with a
  // store, of every instance that shares it).
  fleet::EventLog& Events() { return events_; }
  // Notices of operators' status changes (disabled unless WEBHOOK_OPERATOR_CHANGES is on).
  fleet::Webhook& OperatorNotices() { return operatorNotices_; }
  // The requests the routes answered, by route, method and status, with their times.
  metrics::Histograms& Requests() { return requests_; }
  // The channels' figures of /metrics as last read from the database.
  metrics::PartCache<model::ChannelFigureTable>& ChannelFigures() { return channelFigures_; }
  // When the process started.
  std::chrono::system_clock::time_point Started() const { return started_; }

  // The store (STORE_DB): what was read from it at the start, after which the probe history and
  // the revocations follow it. Without a store nothing is read.
  Result<store::Store::Loaded> FollowStore();
  // Refuses a signed-out cookie from now on: written to the store first when there is one (its
  // failure is returned and nothing is refused), then kept here.
  boost::asio::awaitable<Status> Revoke(const session::Signature& signature);
  // The store; null without STORE_DB.
  store::Store* Stored() { return store_.get(); }
  // The store's families for /metrics; nothing without a store.
  void WriteStoreMetrics(metrics::Exposition& out) const;

  // Whether the service is stopping (a stop signal came): /readyz then answers 503.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void MarkStopping() { stopping_.store(true, std::memory_order_relaxed); }
  // Once the I/O threads have stopped, before they go: ends every thread of the application,
  // letting the work handed to them finish (a statement sent to the database completes; a probe
  // still waiting on its upstream fails unseen), and closes the database pool.
  void Close();

 private:
  const config::Settings settings_;
  const Checked checked_;
  std::unique_ptr<sql::Database> db_;
  // The store: null without STORE_DB. Before the history and the revocations it feeds.
  std::unique_ptr<store::Store> store_;
  const session::Store sessions_;
  session::Revocations revocations_;
  LoginThrottle throttle_;
  probe::ProbeHistory history_;
  password::Verifier passwords_;
  httpclient::Client probes_;
  probe::Prober prober_;
  // Before the sweeper, which may record into it, and the handlers' notices, which are made of it.
  fleet::EventLog events_;
  probe::SpeedMeter speed_;
  fleet::Sweeper sweeper_;
  // Posts through probes_, declared before it.
  fleet::Webhook operatorNotices_;
  std::atomic<bool> stopping_{false};
  metrics::Histograms requests_{{"route", "method", "status"},
                                {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}};
  metrics::PartCache<model::ChannelFigureTable> channelFigures_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

}  // namespace tessavi
