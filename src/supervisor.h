#pragma once
// What the process tells the service manager that started it (systemd's
// notification protocol): that it serves, and that it is still alive.
// Without a manager listening (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>
#include <optional>

namespace supervisor {

// The local listener accepts: the start is complete.
void Ready();

// The keep-alive interval the manager asks for: half its watchdog time-out,
// so that one late keep-alive is not yet a missed one. None without a
// watchdog.
std::optional<std::chrono::microseconds> KeepAliveInterval();

// One keep-alive. Safe on any thread.
void KeepAlive();

}  // namespace supervisor
