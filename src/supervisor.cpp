/*
 * Sends systemd notifications and reads its watchdog time-out; the 0 arguments keep the
 * environment variables set for later calls.
 */
#include "supervisor.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace supervisor {

void Ready() { sd_notify(0, "READY=1"); }

std::optional<std::chrono::microseconds> KeepAliveInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

void KeepAlive() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace supervisor
