#pragma once
// Keeps the router's device name in step with the host's name: records the
// host's name at start-up, then watches the system configuration file and,
// when the name in it changes, pushes a combined name to the router.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame/client/net_client.h"
#include "frame/core/result.h"
#include "frame/log/logger.h"
#include "host/host_info.h"

namespace host {

class InotifyWatcher;

inline constexpr std::string_view DEVICE_NAME_PATH = "/pelix/api/v1/system/device_name";
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 15;

struct MonitorSettings {
  HostPaths paths;  // getcfg, and the watched system configuration
  std::string backendBase;
  int fileTries = 0;                       // checkFile: tries before the file counts as gone
  std::chrono::milliseconds filePause{0};  // and the pause after each
};

// The combined name and which way it was formed.
struct CombinedName {
  std::string name;
  bool replaced = false;  // the router's name contained the bare last name
};

// Combines the router's name with the host's name as the router reports it.
// When the router's name contains the last known name without dashes, every
// occurrence is replaced by the host's name without dashes; otherwise that
// name is put in front. An empty bare last name is never contained.
CombinedName CombineHostName(std::string_view lastKnown, std::string_view routerName, std::string_view hbxName);

enum class MonitorState { Idle, Starting, Watching, Handling, Ended };

// The monitor is one task on ioc, which one thread runs: it waits there for the
// watcher's notifications, the pauses of checkFile, its backend requests and
// the host's configuration reader.
class HostnameMonitor {
 public:
  // `client` is the shared outbound client, `pushClient` the one for the
  // name push.
  HostnameMonitor(MonitorSettings settings, boost::asio::io_context& ioc, frame::NetClient& client,
                  frame::NetClient& pushClient, frame::Logger& log);
  // Stops the task and waits until it has ended; it finishes a host program
  // or backend request it is in the middle of. So it must go while other
  // threads run ioc, and before the clients.
  ~HostnameMonitor();
  HostnameMonitor(const HostnameMonitor&) = delete;
  HostnameMonitor& operator=(const HostnameMonitor&) = delete;

  // Records the host's current name and starts the monitor task; returns
  // without waiting for it. Called once.
  void Systeminit();

  // The last known host name (HBX_HOST_NAME).
  std::string HostName() const;
  MonitorState State() const;

  // Asks the router for its names and combines them with the last known name.
  boost::asio::awaitable<frame::Result<std::string>> getCombinedHostName();
  // Sends the device name to the router.
  boost::asio::awaitable<frame::Error> changeNameFlow(std::string name);
  // Calls callback(true) as soon as path can be examined (or fails for a
  // reason other than absence); gives up silently after the configured tries
  // or when the monitor stops.
  boost::asio::awaitable<void> checkFile(std::string path, std::function<void(bool)> callback);

 private:
  boost::asio::awaitable<void> task();
  boost::asio::awaitable<void> hostnameMonitor();
  boost::asio::awaitable<void> monitorLoop();
  // false when the monitor must end.
  boost::asio::awaitable<bool> checkHostnameChange(std::string_view notice);
  void stop();
  void setHostName(std::string name);
  void setState(MonitorState state);

  const MonitorSettings settings_;
  boost::asio::io_context::executor_type ex_;
  frame::NetClient& client_;
  frame::NetClient& pushClient_;
  frame::Logger& log_;

  // HBX_HOST_NAME: the last known host name, read from other threads too.
  // Each access takes the lock for itself alone.
  mutable std::mutex nameMutex_;
  std::string hbxHostName_;

  std::atomic<MonitorState> state_{MonitorState::Idle};
  // Touched on the loop only.
  bool stopping_ = false;
  std::unique_ptr<InotifyWatcher> watcher_;
  boost::asio::steady_timer pause_;  // checkFile's pause between tries
};

}  // namespace host
