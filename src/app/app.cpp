#include "app/app.h"

#include <utility>

namespace tessavi {

App::App(config::Settings settings, std::unique_ptr<sql::Database> db, std::string sessionKey,
         std::int64_t loginMinRole)
    : settings_(std::move(settings)),
      db_(std::move(db)),
      sessions_(std::move(sessionKey)),
      loginMinRole_(loginMinRole),
      probes_(httpclient::ProxySettings::FromEnvironment()) {}

}  // namespace tessavi
