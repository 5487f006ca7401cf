#pragma once

#include <chrono>
#include <string_view>

// Messages to the service manager by systemd's notify protocol (sd_notify). Outside a unit of
// Type=notify (no NOTIFY_SOCKET in the environment) they go nowhere.
namespace tessavi::service {

// The service serves: the database answered and the port listens.
void NotifyReady(std::string_view status);
// A graceful stop has begun.
void NotifyStopping(std::string_view status);
// The I/O threads are alive.
void NotifyWatchdog();

// The watchdog interval the service manager set for this process (WATCHDOG_USEC, and
// WATCHDOG_PID when given), or zero when it watches none.
std::chrono::microseconds WatchdogInterval();

}  // namespace tessavi::service
