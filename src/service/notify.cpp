/*
 * Builds newline-separated NAME=VALUE messages and hands them to sd_notify, and reads the watchdog
 * interval back from the environment.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace tessavi::service {

namespace {

// A status text on one line, as the manager shows it.
std::string statusLine(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    // The protocol separates assignments by newlines, so one inside the status would start
    // another.
    if (c == '\n') {
      c = ' ';
    }
  }
  return line;
}

void send(const std::string& message) {
  // The 0 keeps NOTIFY_SOCKET in the environment, which later messages still need.
  sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(std::string_view status) {
  send("READY=1\nSTATUS=" + statusLine(status));
}

void NotifyStopping(std::string_view status) {
  send("STOPPING=1\nSTATUS=" + statusLine(status));
}

void NotifyWatchdog() {
  send("WATCHDOG=1");
}

std::chrono::microseconds WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(usec);
}

}  // namespace tessavi::service
