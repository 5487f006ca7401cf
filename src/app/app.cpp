#include "app/app.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app/stored.h"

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

sql::Options StoreOptions(const config::Settings& settings) {
  auto orRelay = [](const std::string& store, const std::string& relay) {
    return store.empty() ? relay : store;
  };
  sql::Options options;
  options.user = orRelay(settings.STORE_USER, settings.DB_USER);
  options.password = orRelay(settings.STORE_PASSWORD, settings.DB_PASSWORD);
  options.host = orRelay(settings.STORE_HOST, settings.DB_HOST);
  options.port = orRelay(settings.STORE_PORT, settings.DB_PORT);
  options.database = settings.STORE_DB;
  // A store that is gone must not hold a sign-out for long.
  options.connectTimeout = std::chrono::seconds(5);
  options.readTimeout = std::chrono::seconds(10);
  options.writeTimeout = std::chrono::seconds(10);
  options.maxIdle = 2;
  options.maxOpen = 4;
  options.statementLogFd = -1;
  return options;
}

App::App(config::Settings settings, Checked checked, std::unique_ptr<sql::Database> db,
         std::string sessionKey, std::unique_ptr<store::Store> store)
    : settings_(std::move(settings)),
      checked_(std::move(checked)),
      db_(std::move(db)),
      store_(std::move(store)),
      sessions_(std::move(sessionKey)),
      throttle_(checked_.throttle),
      probes_(httpclient::ProxySettings::FromEnvironment()),
      prober_(*db_, probes_, history_),
      speed_(probes_, history_, prober_, checked_.speedMaxTokens),
      // Named locks are at most 64 characters long.
      sweeper_(checked_.sweeps, *db_, prober_, speed_, probes_, events_,
               ("tessavi-sweep:" + settings_.DB_NAME).substr(0, 64)),
      operatorNotices_(checked_.operatorWebhookUrl, probes_) {
  if (store_) {
    history_.SetObserver(
        [store = store_.get()](std::int64_t channelId, const probe::ProbeHistory::Entry& entry) {
          store->Add(ToRecord(channelId, entry));
        });
    // The event log follows the store: its events are written there, and read back with ids
    // that every instance shares.
    events_.Follow([store = store_.get()](fleet::Event event, fleet::EventLog::Numbered numbered) {
      store->AddEvent(ToEventRecord(std::move(event)), std::move(numbered));
    });
    fleet::MemoryKeeper keeper;
    keeper.read = [store = store_.get()]() -> boost::asio::awaitable<Result<fleet::SweepMemory>> {
      auto counts = co_await store->ReadSweepMemory();
      if (!counts) {
        co_return std::unexpected(std::move(counts.error()));
      }
      co_return ToSweepMemory(*counts);
    };
    keeper.write = [store = store_.get()](
                       fleet::SweepMemory kept,
                       fleet::SweepMemory now) -> boost::asio::awaitable<Status> {
      SweepMemoryChange change = SweepMemoryDifference(kept, now);
      Status written =
          co_await store->WriteSweepMemory(std::move(change.changed), std::move(change.cleared));
      co_return written;
    };
    sweeper_.Keep(std::move(keeper));
    // A maintenance pause, as this instance last read or wrote it; it never waits for the store.
    sweeper_.PauseWith([store = store_.get()]() -> std::optional<fleet::PauseSeen> {
      auto pause = store->LastPause();
      if (!pause || pause->until <= probe::UnixNow()) {
        return std::nullopt;
      }
      return fleet::PauseSeen{pause->until, pause->userName};
    });
  }
}

Result<store::Store::Loaded> App::FollowStore() {
  if (!store_) {
    return store::Store::Loaded{};
  }
  store::Store::Listener listener;
  listener.results = [this](std::vector<store::Record> records) {
    for (store::Record& r : records) {
      const std::int64_t channelId = r.channelId;
      history_.Restore(channelId, ToEntry(std::move(r)));
    }
  };
  listener.revocations = [this](std::vector<store::Revocation> revoked) {
    const std::int64_t now = sessions_.Codec().Now();
    for (store::Revocation& r : revoked) {
      revocations_.Revoke(session::Signature{r.issued, std::move(r.id)}, now);
    }
  };
  // The purges are the sweeping instance's; without scheduled sweeps every instance purges
  // (a purge that finds nothing left to delete costs one statement per table).
  listener.mayPurge = [this] {
    return sweeper_.Settings().interval.count() == 0 || sweeper_.Stats().holdsLock;
  };
  listener.events = [this](std::vector<store::EventRecord> records) {
    std::vector<fleet::Event> events;
    events.reserve(records.size());
    for (store::EventRecord& r : records) {
      events.push_back(ToEvent(std::move(r)));
    }
    events_.Adopt(std::move(events));
  };
  return store_->Start(std::move(listener), sessions_.Codec().Now());
}

boost::asio::awaitable<Status> App::Revoke(const session::Signature& signature) {
  if (store_) {
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    store::Revocation revocation{signature.id, signature.issued,
                                 signature.issued + session::CookieCodec::kMaxAge};
    Status stored = co_await store_->Revoke(std::move(revocation));
    if (!stored) {
      co_return stored;
    }
  }
  revocations_.Revoke(signature, sessions_.Codec().Now());
  co_return Status{};
}

void App::WriteStoreMetrics(metrics::Exposition& out) const {
  if (store_) {
    store_->WriteMetrics(out);
  }
}

void App::Close() {
  sweeper_.Close();
  probes_.Close();
  passwords_.Close();
  // After every probe: what they recorded is written before the store's pool closes.
  if (store_) {
    store_->Close();
  }
  db_->Close();
}

}  // namespace tessavi
