#pragma once
// Keeps the router's device name in step with the host's name: records the
// host's name at start-up, then watches the system configuration file and,
// when the name in it changes, pushes a combined name to the router.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "frame/logger.h"
#include "frame/net_client.h"
#include "frame/result.h"
#include "host/host_info.h"

namespace host {

class InotifyWatcher;

inline constexpr std::string_view DEVICE_NAME_PATH = "/pelix/api/v1/system/device_name";
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 15;

struct MonitorSettings {
  HostPaths paths;          // getcfg, and the watched system configuration
  std::string backendBase;  // "http://198.18.1.1:58080"
  int fileTries = 10;       // checkFile: tries before the file counts as gone
  std::chrono::milliseconds filePause{1000};  // and the pause after each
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

class HostnameMonitor {
 public:
  // The I/O threads run ioc; the monitor thread sends its backend requests
  // there and waits for them. `client` is the shared outbound client,
  // `pushClient` the one for the name push.
  HostnameMonitor(MonitorSettings settings, boost::asio::io_context& ioc, frame::NetClient& client,
                  frame::NetClient& pushClient, frame::Logger& log);
  // Stops the monitor: closes the watcher and waits for the thread, which
  // finishes a host program or backend request it is in the middle of; so it
  // must go while ioc is still run and before the clients.
  ~HostnameMonitor();
  HostnameMonitor(const HostnameMonitor&) = delete;
  HostnameMonitor& operator=(const HostnameMonitor&) = delete;

  // Records the host's current name and starts the monitor thread; returns
  // without waiting for it. Called once.
  void Systeminit();

  // The last known host name (HBX_HOST_NAME).
  std::string HostName() const;
  MonitorState State() const;

  // Asks the router for its names and combines them with the last known
  // name. Blocks the calling thread, which must not be one that runs ioc.
  frame::Result<std::string> getCombinedHostName();
  // Sends the device name to the router. Blocks the calling thread.
  frame::Error changeNameFlow(const std::string& name);
  // Calls callback(true) as soon as path can be examined (or fails for a
  // reason other than absence); gives up silently after the configured tries.
  void checkFile(const std::string& path, const std::function<void(bool)>& callback);

 private:
  void hostnameMonitor();
  void monitorLoop(InotifyWatcher& watcher);
  // false when the monitor must end.
  bool checkHostnameChange(std::string_view notice);
  frame::Result<frame::ClientResponse> send(frame::NetClient& client, frame::ClientRequest request);
  void setHostName(std::string name);
  void setState(MonitorState state);
  bool stopping() const;

  const MonitorSettings settings_;
  boost::asio::io_context& ioc_;
  frame::NetClient& client_;
  frame::NetClient& pushClient_;
  frame::Logger& log_;

  // HBX_HOST_NAME: the last known host name. Each access takes the lock for
  // itself alone, never across a host program run or a request.
  mutable std::mutex nameMutex_;
  std::string hbxHostName_;

  // Lifecycle: the state, the stop request and the watcher to close on stop.
  mutable std::mutex lifeMutex_;
  std::condition_variable stopCv_;
  MonitorState state_ = MonitorState::Idle;
  bool stopping_ = false;
  InotifyWatcher* watcher_ = nullptr;
  std::thread thread_;
};

}  // namespace host
