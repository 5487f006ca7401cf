#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "common/embed.h"
#include "common/ip.h"
#include "common/memory.h"
#include "common/process_log.h"
#include "common/write_all.h"
#include "config/config.h"
#include "controller/auth.h"
#include "controller/channel.h"
#include "controller/health.h"
#include "controller/metrics.h"
#include "controller/page.h"
#include "httpclient/client.h"
#include "model/database.h"
#include "service/command_line.h"
#include "service/serve.h"
#include "service/stop_signals.h"
#include "session/middleware.h"
#include "sql/database.h"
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
// one arena serves them all (small blocks still come from per-thread caches without a lock).
// Blocks up to 4 MiB (a channel list answer is some 280 KB per thousand channels) come from that
// heap and are reused by the next request, instead of being mapped afresh each time, which costs
// a page fault per 4 KiB touched (some 70 per list answer); the mapping threshold stays fixed
// rather than rising with every big block freed.
void tuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

// Sign-in and status-change bodies are a few dozen bytes.
constexpr web::BodyLimit kSmallBody{64 * 1024};
// How often memory that a burst of requests freed is handed back to the system.
constexpr std::chrono::seconds kReturnMemoryEvery{2};

// The server's settings, each checked; the error names the setting.
Result<web::ServerOptions> serverOptions(const config::Settings& s) {
  web::ServerOptions o;
  auto invalid = [](std::string_view name, const Error& e) {
    return Fail(e.code, fmt::format("{} 设置无效:{}", name, e.text));
  };
  auto total = config::ParseCount(s.MAX_CONNECTIONS, 1, 1'000'000);
  if (!total) {
    return invalid("MAX_CONNECTIONS", total.error());
  }
  auto perClient = config::ParseCount(s.MAX_CONNECTIONS_PER_CLIENT, 1, 1'000'000);
  if (!perClient) {
    return invalid("MAX_CONNECTIONS_PER_CLIENT", perClient.error());
  }
  auto proxies = ParseIpRanges(s.TRUSTED_PROXIES);
  if (!proxies) {
    return invalid("TRUSTED_PROXIES", proxies.error());
  }
  auto percent = config::ParseCount(s.TEST_TIME_LIMIT_PERCENT, 1, 100);
  if (!percent) {
    return invalid("TEST_TIME_LIMIT_PERCENT", percent.error());
  }
  o.maxConnections = *total;
  o.maxConnectionsPerClient = *perClient;
  o.trustedProxies = std::move(*proxies);
  o.limits = web::ClientTimeLimits{}.Scaled(static_cast<int>(*percent));
  return o;
}

// The throttle's settings, each checked; the error names the setting.
Result<LoginThrottle::Limits> throttleLimits(const config::Settings& s) {
  auto invalid = [](std::string_view name, const Error& e) {
    return Fail(e.code, fmt::format("{} 设置无效:{}", name, e.text));
  };
  auto perName = config::ParseCount(s.LOGIN_FAILURES_PER_NAME, 0, 1'000'000);
  if (!perName) {
    return invalid("LOGIN_FAILURES_PER_NAME", perName.error());
  }
  auto perAddress = config::ParseCount(s.LOGIN_FAILURES_PER_ADDRESS, 0, 1'000'000);
  if (!perAddress) {
    return invalid("LOGIN_FAILURES_PER_ADDRESS", perAddress.error());
  }
  auto window = config::ParseDuration(s.LOGIN_FAILURE_WINDOW);
  if (!window) {
    return invalid("LOGIN_FAILURE_WINDOW", window.error());
  }
  return LoginThrottle::Limits{*perName, *perAddress, *window};
}

// The sweeps' settings, each checked; the error names the setting.
Result<fleet::SweepSettings> sweepSettings(const config::Settings& s) {
  auto invalid = [](std::string_view name, const Error& e) {
    return Fail(e.code, fmt::format("{} 设置无效:{}", name, e.text));
  };
  fleet::SweepSettings sweeps;
  if (!s.SWEEP_INTERVAL.empty()) {
    auto interval = config::ParseDuration(s.SWEEP_INTERVAL);
    if (!interval) {
      return invalid("SWEEP_INTERVAL", interval.error());
    }
    sweeps.interval = *interval;
  }
  auto concurrency = config::ParseCount(s.SWEEP_CONCURRENCY, 1, 1000);
  if (!concurrency) {
    return invalid("SWEEP_CONCURRENCY", concurrency.error());
  }
  sweeps.concurrency = *concurrency;
  auto disableAfter = config::ParseCount(s.SWEEP_DISABLE_AFTER, 0, 1000);
  if (!disableAfter) {
    return invalid("SWEEP_DISABLE_AFTER", disableAfter.error());
  }
  sweeps.disableAfter = *disableAfter;
  if (s.SWEEP_REENABLE == "off") {
    sweeps.reenable = fleet::SweepSettings::Reenable::kOff;
  } else if (s.SWEEP_REENABLE == "own") {
    sweeps.reenable = fleet::SweepSettings::Reenable::kOwn;
  } else if (s.SWEEP_REENABLE == "all") {
    sweeps.reenable = fleet::SweepSettings::Reenable::kAll;
  } else {
    return invalid(
        "SWEEP_REENABLE",
        Error(Errc::kRefused, fmt::format("\"{}\" 不是 off、own 或 all", s.SWEEP_REENABLE)));
  }
  if (!s.WEBHOOK_URL.empty() && !s.WEBHOOK_URL.starts_with("http://") &&
      !s.WEBHOOK_URL.starts_with("https://")) {
    return invalid("WEBHOOK_URL", Error(Errc::kRefused, "只接受 http:// 或 https:// 地址"));
  }
  sweeps.webhookUrl = s.WEBHOOK_URL;
  return sweeps;
}

// Every setting that start-up checks, for --check: the first error, named as start-up names it.
Status checkSettings(const config::Settings& s) {
  if (auto role = config::ParseRole(s.LOGIN_MIN_ROLE); !role) {
    return Fail(role.error().code, "LOGIN_MIN_ROLE 设置无效:" + role.error().text);
  }
  if (auto options = serverOptions(s); !options) {
    return std::unexpected(options.error());
  }
  if (auto listen = web::ListenAddress::Parse(s.LISTEN_ADDR); !listen) {
    return Fail(listen.error().code, "LISTEN_ADDR 设置无效:" + listen.error().text);
  }
  if (auto throttle = throttleLimits(s); !throttle) {
    return std::unexpected(throttle.error());
  }
  if (auto sweeps = sweepSettings(s); !sweeps) {
    return std::unexpected(sweeps.error());
  }
  if (auto timeout = config::ParseDuration(s.SHUTDOWN_TIMEOUT); !timeout) {
    return Fail(timeout.error().code, "SHUTDOWN_TIMEOUT 设置无效:" + timeout.error().text);
  }
  return {};
}

// A handler that needs the application, bound to it for the route table.
template <class Handler>
web::Handler with(App& app, Handler handler) {
  return [&app, handler](web::Context& c) { return handler(app, c); };
}

}  // namespace

int main(int argc, char** argv) {
  // Options (--check, --version, --help) run instead of the service.
  auto command = service::ParseCommandLine(argc, argv);
  if (!command) {
    return service::UsageError(command.error());
  }
  if (command->action != service::Command::Action::kServe) {
    return service::RunCommand(*command, checkSettings);
  }
  // SIGTERM and SIGINT stop the service gracefully; they wait until it serves.
  service::StopSignals::Block();
  tuneAllocator();
  // Global state of the libraries must exist before any thread starts.
  httpclient::GlobalInit();
  raiseOpenFileLimit();
  auto settings = config::Settings::FromEnvironment();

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
  auto role = config::ParseRole(settings.LOGIN_MIN_ROLE);
  if (!role) {
    ProcessLog("LOGIN_MIN_ROLE 设置无效:" + role.error().text);
    return EXIT_FAILURE;
  }
  auto options = serverOptions(settings);
  if (!options) {
    ProcessLog(options.error().text);
    return EXIT_FAILURE;
  }
  auto listen = web::ListenAddress::Parse(settings.LISTEN_ADDR);
  if (!listen) {
    ProcessLog("LISTEN_ADDR 设置无效:" + listen.error().text);
    return EXIT_FAILURE;
  }
  auto throttle = throttleLimits(settings);
  if (!throttle) {
    ProcessLog(throttle.error().text);
    return EXIT_FAILURE;
  }
  auto sweeps = sweepSettings(settings);
  if (!sweeps) {
    ProcessLog(sweeps.error().text);
    return EXIT_FAILURE;
  }
  auto shutdownTimeout = config::ParseDuration(settings.SHUTDOWN_TIMEOUT);
  if (!shutdownTimeout) {
    ProcessLog("SHUTDOWN_TIMEOUT 设置无效:" + shutdownTimeout.error().text);
    return EXIT_FAILURE;
  }
  App::Checked checked{*role, options->trustedProxies, *throttle, std::move(*sweeps)};
  App app(std::move(settings), std::move(checked), std::move(*db), std::move(*key));

  // ---- Web layer: engine, session middleware, templates, static files, routes, serve ----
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
  auto staticFiles = web::StaticFiles(*staticTree);

  engine->Get("/static/*filepath", "StaticFiles", staticFiles);
  engine->Head("/static/*filepath", "StaticFiles", staticFiles);
  engine->Get("/", "IndexPage", controller::IndexPage);
  engine->Get("/login", "LoginPage", controller::LoginPage);
  engine->Post("/api/login", "Login", with(app, controller::Login), kSmallBody);
  engine->Get("/api/logout", "Logout", with(app, controller::Logout));

  web::RouteGroup authorized = engine->Group("/");
  authorized.Use(with(app, controller::AuthMiddleware));
  authorized.Get("/dashboard", "DashboardPage", controller::DashboardPage);
  authorized.Get("/api/channels", "GetChannels", with(app, controller::GetChannels));
  authorized.Put("/api/channel/:id/status", "UpdateChannelStatus",
                 with(app, controller::UpdateChannelStatus), kSmallBody);
  authorized.Get("/api/channel/:id/test", "TestChannel", with(app, controller::TestChannel));

  // Beyond the dashboard's own routes: the fleet, and health for balancers and service managers.
  authorized.Put("/api/channels/status", "UpdateChannelsStatus",
                 with(app, controller::UpdateChannelsStatus), kSmallBody);
  authorized.Get("/api/channels/history", "GetChannelsHistory",
                 with(app, controller::GetChannelsHistory));
  engine->Get("/healthz", "Healthz", controller::Healthz);
  engine->Get("/readyz", "Readyz", with(app, controller::Readyz));
  if (!app.Settings().METRICS_TOKEN.empty()) {
    engine->Get("/metrics", "Metrics", with(app, controller::Metrics));
  }
  engine->Observe(
      [&app](const web::Engine::Observation& seen) { controller::ObserveRequest(app, seen); });

  web::Server server(*engine, std::move(*options));
  server.Every(kReturnMemoryEvery, ReturnFreeMemory);
  app.Sweeper().Start(server.Executor());

  ProcessLog("服务启动在 http://" + listen->UrlAuthority());
  return service::ServeUntilStopped(server, app, *listen, *shutdownTimeout);
}
