#include "service/serve.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/process_log.h"
#include "service/notify.h"
#include "service/stop_signals.h"
#include "service/watchdog.h"

namespace tessavi::service {

int ServeUntilStopped(web::Server& server, App& app, const ListenAddress& listen,
                      std::chrono::seconds shutdownTimeout) {
  server.WhenServing(
      [status = "服务启动在 http://" + listen.UrlAuthority()] { NotifyReady(status); });
  std::optional<Watchdog> watchdog;
  if (auto interval = WatchdogInterval(); interval.count() > 0) {
    watchdog.emplace(server.Executors(), interval);
  }
  StopSignals signals([&server, &app, shutdownTimeout] {
    ProcessLog("正在停止服务…");
    NotifyStopping("正在停止服务");
    app.MarkStopping();
    app.Sweeper().Stop();
    server.Drain(shutdownTimeout, [&app] { return app.Sweeper().Sweeping(); });
  });

  if (!web::ListenAndServe(server, listen)) {
    app.Close();
    return EXIT_FAILURE;
  }
  // Serving has ended: every connection is closed, or the bound has passed and what still waited
  // (probes on their upstreams) is dropped.
  watchdog.reset();
  app.Close();
  ProcessLog("服务已停止");
  return EXIT_SUCCESS;
}

}  // namespace tessavi::service
