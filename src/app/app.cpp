#include "app/app.h"

#include <utility>

namespace tessavi {

sql::Options DatabaseOptions(const config::Settings& settings) {
  sql::Options options;
  options.user = settings.DB_USER;
  options.password = settings.DB_PASSWORD;
  options.host = settings.DB_HOST;
  options.port = settings.DB_PORT;
  options.database = settings.DB_NAME;
  return options;
}

App::App(config::Settings settings, Checked checked, std::unique_ptr<sql::Database> db,
         std::string sessionKey)
    : settings_(std::move(settings)),
      checked_(std::move(checked)),
      db_(std::move(db)),
      sessions_(std::move(sessionKey)),
      throttle_(checked_.throttle),
      probes_(httpclient::ProxySettings::FromEnvironment()),
      prober_(*db_, probes_, history_),
      speed_(probes_, history_, prober_, checked_.speedMaxTokens),
      // Named locks are at most 64 characters long.
      sweeper_(checked_.sweeps, *db_, prober_, speed_, probes_, events_,
               ("tessavi-sweep:" + settings_.DB_NAME).substr(0, 64)),
      operatorNotices_(checked_.operatorWebhookUrl, probes_) {}

void App::Close() {
  sweeper_.Close();
  probes_.Close();
  passwords_.Close();
  db_->Close();
}

}  // namespace tessavi
