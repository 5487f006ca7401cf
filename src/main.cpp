#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/stored.h"
#include "common/embed.h"
#include "common/memory.h"
#include "common/process_log.h"
#include "common/write_all.h"
#include "config/config.h"
#include "controller/auth.h"
#include "controller/channel.h"
#include "controller/channel_detail.h"
#include "controller/events.h"
#include "controller/headroom.h"
#include "controller/health.h"
#include "controller/metrics.h"
#include "controller/model_check.h"
#include "controller/page.h"
#include "controller/pause.h"
#include "controller/speed.h"
#include "controller/uptime.h"
#include "httpclient/client.h"
#include "model/database.h"
#include "probe/failure_class.h"
#include "service/command_line.h"
#include "service/serve.h"
#include "service/stop_signals.h"
#include "session/middleware.h"
#include "sql/database.h"
#include "store/store.h"
#include "web/context.h"
#include "web/engine.h"
#include "web/server.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace {

using namespace tessavi;

// Every connection, idle ones included, holds a descriptor: allow as many as the hard limit does.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The allocator's defaults suit few threads. Here some twenty threads allocate (I/O, database,
// bcrypt, probe client), and each would get an arena of its own that keeps what it once held:
// two arenas per core serve them all (small blocks still come from per-thread caches without a
// lock). One arena for all was measured to cost the static files a quarter of their rate: the I/O
// threads, each serving its own connections, then queue on that arena's lock for the blocks too
// large for the per-thread caches (coroutine frames, parsed heads).
// Blocks up to 4 MiB (a channel list answer is some 280 KB per thousand channels) come from that
// heap and are reused by the next request, instead of being mapped afresh each time, which costs
// a page fault per 4 KiB touched (some 70 per list answer); the mapping threshold stays fixed
// rather than rising with every big block freed.
void tuneAllocator() {
  mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency())));
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

// Sign-in and status-change bodies are a few dozen bytes.
constexpr web::BodyLimit kSmallBody{64 * 1024};
// How often memory that a burst of requests freed is handed back to the system.
constexpr std::chrono::seconds kReturnMemoryEvery{2};

// The server's settings, from the checked ones.
web::ServerOptions serverOptions(const config::Config& c) {
  web::ServerOptions o;
  o.maxConnections = c.maxConnections;
  o.maxConnectionsPerClient = c.maxConnectionsPerClient;
  o.trustedProxies = c.trustedProxies;
  o.limits = web::ClientTimeLimits{}.Scaled(c.timeLimitPercent);
  return o;
}

// The sweeps' settings, from the checked ones.
fleet::SweepSettings sweepSettings(const config::Config& c) {
  fleet::SweepSettings sweeps;
  sweeps.interval = c.sweepInterval;
  sweeps.concurrency = c.sweepConcurrency;
  fleet::PolicySettings& policy = sweeps.policy;
  policy.disableAfter = c.sweepDisableAfter;
  policy.countRateLimits = c.sweepCountRateLimits;
  policy.atOnce = {};
  for (const std::string& name : c.sweepDisableAtOnce) {
    if (auto atOnce = probe::ParseFailureClass(name)) {  // config took only names of classes
      policy.atOnce.at(static_cast<std::size_t>(*atOnce)) = true;
    }
  }
  switch (c.sweepReenable) {
    case config::Reenable::kOff:
      policy.reenable = fleet::PolicySettings::Reenable::kOff;
      break;
    case config::Reenable::kOwn:
      policy.reenable = fleet::PolicySettings::Reenable::kOwn;
      break;
    case config::Reenable::kAll:
      policy.reenable = fleet::PolicySettings::Reenable::kAll;
      break;
  }
  policy.reenableAfter = c.sweepReenableAfter;
  policy.keepLast = c.sweepKeepLast;
  policy.dryRun = c.sweepDryRun;
  sweeps.webhookUrl = c.webhookUrl;
  sweeps.streamProbe = c.sweepProbe == config::SweepProbe::kStream;
  return sweeps;
}

// What the application keeps of the checked settings.
App::Checked appSettings(const config::Config& c) {
  return App::Checked{
      c.loginMinRole,
      c.trustedProxies,
      LoginThrottle::Limits{c.loginFailuresPerName, c.loginFailuresPerAddress,
                            c.loginFailureWindow},
      sweepSettings(c),
      c.webhookOperatorChanges ? c.webhookUrl : std::string(),
      c.speedMaxTokens,
  };
}

// A handler that needs the application, bound to it for the route table.
template <class Handler>
web::Handler with(App& app, Handler handler) {
  return [&app, handler](web::Context& c) { return handler(app, c); };
}

// The route table.
void addRoutes(web::Engine& engine, App& app, const web::Handler& staticFiles) {
  engine.Get("/static/*filepath", "StaticFiles", staticFiles);
  engine.Head("/static/*filepath", "StaticFiles", staticFiles);
  engine.Get("/", "IndexPage", controller::IndexPage);
  engine.Get("/login", "LoginPage", controller::LoginPage);
  engine.Post("/api/login", "Login", with(app, controller::Login), kSmallBody);
  engine.Get("/api/logout", "Logout", with(app, controller::Logout));

  web::RouteGroup authorized = engine.Group("/");
  authorized.Use(with(app, controller::AuthMiddleware));
  authorized.Get("/dashboard", "DashboardPage", controller::DashboardPage);
  authorized.Get("/api/channels", "GetChannels", with(app, controller::GetChannels));
  authorized.Put("/api/channel/:id/status", "UpdateChannelStatus",
                 with(app, controller::UpdateChannelStatus), kSmallBody);
  authorized.Get("/api/channel/:id/test", "TestChannel", with(app, controller::TestChannel));
  authorized.Post("/api/channel/:id/speed", "MeasureChannelSpeed",
                  with(app, controller::MeasureChannelSpeed), kSmallBody);

  // Beyond the dashboard's own routes: the fleet, and health for balancers and service managers.
  authorized.Put("/api/channels/status", "UpdateChannelsStatus",
                 with(app, controller::UpdateChannelsStatus), kSmallBody);
  authorized.Get("/api/channels/history", "GetChannelsHistory",
                 with(app, controller::GetChannelsHistory));
  authorized.Post("/api/channel/:id/models/test", "TestChannelModel",
                  with(app, controller::TestChannelModel));
  authorized.Get("/api/channels/headroom", "GetChannelsHeadroom",
                 with(app, controller::GetChannelsHeadroom));
  authorized.Get("/api/events", "GetEvents", with(app, controller::GetEvents));
  authorized.Get("/api/channels/uptime", "GetChannelsUptime",
                 with(app, controller::GetChannelsUptime));
  authorized.Get("/api/sweeps/pause", "GetSweepPause", with(app, controller::GetSweepPause));
  authorized.Put("/api/sweeps/pause", "PauseSweeps", with(app, controller::PauseSweeps),
                 kSmallBody);
  authorized.Handle("DELETE", "/api/sweeps/pause", "ResumeSweeps",
                    with(app, controller::ResumeSweeps));
  authorized.Get("/api/channel/:id/history", "GetChannelHistory",
                 with(app, controller::GetChannelHistory));
  authorized.Get("/api/channel/:id/uptime", "GetChannelUptime",
                 with(app, controller::GetChannelUptime));
  engine.Get("/healthz", "Healthz", controller::Healthz);
  engine.Get("/readyz", "Readyz", with(app, controller::Readyz));
  if (!app.Settings().METRICS_TOKEN.empty()) {
    engine.Get("/metrics", "Metrics", with(app, controller::Metrics));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options (--check, --version, --help) run instead of the service.
  auto command = service::ParseCommandLine(argc, argv);
  if (!command) {
    return service::UsageError(command.error());
  }
  if (command->action != service::Command::Action::kServe) {
    return service::RunCommand(*command);
  }
  // SIGTERM and SIGINT stop the service gracefully; they wait until it serves.
  service::StopSignals::Block();
  tuneAllocator();
  // Global state of the libraries must exist before any thread starts.
  httpclient::GlobalInit();
  raiseOpenFileLimit();

  // The settings are read at once; an invalid one is reported after the database and the
  // session key, as start-up has always reported them.
  auto settings = config::Settings::FromEnvironment();
  const auto checked = config::Load(settings);
  auto db = model::InitDB(DatabaseOptions(settings));
  if (!db) {
    ProcessLog("数据库初始化失败:" + db.error().text);
    return EXIT_FAILURE;
  }
  auto key = config::SessionKey(settings);
  if (!key) {
    ProcessLog("生成会话密钥失败:" + key.error().text);
    return EXIT_FAILURE;
  }
  for (const std::string& warning : config::ShortSecrets(settings)) {
    ProcessLog("警告：" + warning);
  }
  if (!checked) {
    ProcessLog(checked.error().text);
    return EXIT_FAILURE;
  }
  // The store, when STORE_DB names one: checked here, followed once the application exists.
  std::unique_ptr<store::Store> store;
  if (!checked->storeDb.empty()) {
    const sql::Options where = StoreOptions(settings);
    ProcessLog(fmt::format("正在连接存储库: {}@{}:{}/{}", where.user, where.host, where.port,
                           where.database));
    store::Store::Options options;
    options.backlog = checked->storeBacklog;
    options.retention = checked->storeRetention;
    options.purgeEvery = checked->storePurgeEvery;
    options.rollupAs = [](const store::Record& r) { return RollupAsOf(r); };
    auto opened = store::Store::Open(where, options);
    if (!opened) {
      ProcessLog(opened.error().text);
      return EXIT_FAILURE;
    }
    store = std::move(*opened);
  }
  const bool hasStore = store != nullptr;
  App app(std::move(settings), appSettings(*checked), std::move(*db), std::move(*key),
          std::move(store));
  if (hasStore) {
    auto loaded = app.FollowStore();
    if (!loaded) {
      ProcessLog(loaded.error().text);
      return EXIT_FAILURE;
    }
    ProcessLog(fmt::format("✓ 存储库连接成功：读入 {} 条结果、{} 条撤销记录、{} 条事件",
                           loaded->results, loaded->revocations, loaded->events));
  }

  // The web layer: engine, session middleware, templates, static files, routes.
  auto engine = web::Engine::Default(app.TrustedProxies());
  // Cookie "channel_session"; API requests made by other sites' pages are refused before it.
  engine->Use(controller::CrossSiteGuard(session::Middleware(app.Sessions())));
  auto templates = web::Templates::Parse(EmbeddedTemplates(), "templates/*.html");
  if (!templates) {
    WriteAll(STDERR_FILENO, templates.error().text + "\n");
    return 2;
  }
  engine->SetTemplates(std::move(*templates));
  auto staticTree = web::StaticTree::Sub(EmbeddedStatic(), "static");
  if (!staticTree) {
    ProcessLog("创建静态文件子系统失败:" + staticTree.error().text);
    return EXIT_FAILURE;
  }
  addRoutes(*engine, app, web::StaticFiles(*staticTree));
  engine->Observe(
      [&app](const web::Engine::Observation& seen) { controller::ObserveRequest(app, seen); });

  // Serving, until a stop signal.
  web::Server server(*engine, serverOptions(*checked));
  server.Every(kReturnMemoryEvery, ReturnFreeMemory);
  app.Sweeper().Start(server.Executor());
  const ListenAddress& listen = checked->listen;
  ProcessLog("服务启动在 http://" + listen.UrlAuthority());
  return service::ServeUntilStopped(server, app, listen, checked->shutdownTimeout);
}
