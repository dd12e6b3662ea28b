#include "host/hostname_monitor.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "host/inotify_watcher.h"
#include "host/json_path.h"
#include "relay/envelope.h"

namespace host {

namespace {

using TextResult = frame::Result<std::string>;

std::string withoutDashes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

}  // namespace

CombinedName CombineHostName(std::string_view lastKnown, std::string_view routerName, std::string_view hbxName) {
  const std::string bareLast = withoutDashes(lastKnown);
  const std::string bareHost = withoutDashes(hbxName);
  // An empty text is in every name; replacing it would scatter the host's
  // name between the router's letters, so it counts as not contained.
  if (bareLast.empty() || routerName.find(bareLast) == std::string_view::npos) {
    return {bareHost + std::string(routerName), false};
  }
  std::string out;
  std::size_t pos = 0;
  for (auto at = routerName.find(bareLast); at != std::string_view::npos; at = routerName.find(bareLast, pos)) {
    out.append(routerName.substr(pos, at - pos));
    out += bareHost;
    pos = at + bareLast.size();
  }
  out.append(routerName.substr(pos));
  return {std::move(out), true};
}

HostnameMonitor::HostnameMonitor(MonitorSettings settings, boost::asio::io_context& ioc, frame::NetClient& client,
                                 frame::NetClient& pushClient, frame::Logger& log)
    : settings_(std::move(settings)), ioc_(ioc), client_(client), pushClient_(pushClient), log_(log) {}

HostnameMonitor::~HostnameMonitor() {
  {
    std::lock_guard lock(lifeMutex_);
    stopping_ = true;
    if (watcher_ != nullptr) watcher_->Close();
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HostnameMonitor::Systeminit() {
  log_.Info("Systeminit");
  auto name = GetHostname(settings_.paths, log_);
  if (name.Ok()) {
    setHostName(name.value);
    log_.Info("Systeminit: hbx hostname : ", name.value);
  }
  std::lock_guard lock(lifeMutex_);
  if (state_ != MonitorState::Idle) return;
  state_ = MonitorState::Starting;
  thread_ = std::thread([this] { hostnameMonitor(); });
}

std::string HostnameMonitor::HostName() const {
  std::lock_guard lock(nameMutex_);
  return hbxHostName_;
}

void HostnameMonitor::setHostName(std::string name) {
  std::lock_guard lock(nameMutex_);
  hbxHostName_ = std::move(name);
}

MonitorState HostnameMonitor::State() const {
  std::lock_guard lock(lifeMutex_);
  return state_;
}

void HostnameMonitor::setState(MonitorState state) {
  std::lock_guard lock(lifeMutex_);
  state_ = state;
}

bool HostnameMonitor::stopping() const {
  std::lock_guard lock(lifeMutex_);
  return stopping_;
}

void HostnameMonitor::hostnameMonitor() {
  auto created = InotifyWatcher::Create();
  if (!created.Ok()) {
    log_.Error("Systeminit: Failed to create watcher");
    setState(MonitorState::Ended);
    return;
  }
  InotifyWatcher& watcher = *created.value;
  {
    std::lock_guard lock(lifeMutex_);
    if (stopping_) {
      state_ = MonitorState::Ended;
      return;
    }
    watcher_ = &watcher;
  }
  // Without the file the task still waits; nothing will ever arrive.
  if (watcher.Add(settings_.paths.sysbaseConf)) {
    log_.Error("Systeminit: Failed to add " + settings_.paths.sysbaseConf + " to watcher");
  }
  setState(MonitorState::Watching);
  monitorLoop(watcher);
  {
    std::lock_guard lock(lifeMutex_);
    watcher_ = nullptr;
    state_ = MonitorState::Ended;
  }
  watcher.Close();
}

void HostnameMonitor::monitorLoop(InotifyWatcher& watcher) {
  const std::string& path = settings_.paths.sysbaseConf;
  for (;;) {
    WatchItem item = watcher.Next();
    if (std::holds_alternative<WatcherClosed>(item)) return;
    if (auto* error = std::get_if<WatchError>(&item)) {
      log_.Error("hostnameMonitor: error : ", error->text);
      return;
    }
    const FileEvent& event = std::get<FileEvent>(item);
    setState(MonitorState::Handling);
    if (event.Has(ChangeKind::Create)) log_.Info("hostnameMonitor: Create : ", event.path);
    if (event.Has(ChangeKind::Write)) {
      log_.Info("hostnameMonitor: Write : ", event.path);
      if (!checkHostnameChange("hostnameMonitor: hostname is changed : ")) return;
    }
    if (event.Has(ChangeKind::Remove) || event.Has(ChangeKind::Rename)) {
      log_.Info("hostnameMonitor: Rename or Remove : ", event.path);
      bool back = false;
      checkFile(path, [&back](bool found) { back = found; });
      // A file that did not come back stays unwatched.
      if (back) {
        if (watcher.Add(path)) log_.Error("hostnameMonitor: Failed to add " + path + " to watcher");
        if (!checkHostnameChange("hostnameMonitor: Remove or Rename case: hostname is changed : ")) return;
      }
    }
    if (event.Has(ChangeKind::Chmod)) log_.Debug("hostnameMonitor: Chmod : ", event.path);
    if (stopping()) return;
    setState(MonitorState::Watching);
  }
}

bool HostnameMonitor::checkHostnameChange(std::string_view notice) {
  auto current = GetHostname(settings_.paths, log_);
  if (!current.Ok() || current.value == HostName()) return true;
  log_.Info(notice, current.value);
  auto combined = getCombinedHostName();
  if (!combined.Ok()) {
    setHostName(std::move(current.value));
    return false;
  }
  if (combined.value.size() > MAX_DEVICE_NAME_BYTES) {
    log_.Error("hostnameMonitor: Exceed length 15");
    setHostName(std::move(current.value));
    return false;
  }
  if (auto error = changeNameFlow(combined.value)) {
    log_.Error("hostnameMonitor: Failed to change hostname due to ", *error, " ");
  } else {
    log_.Info("hostnameMonitor: hostname is changed successfully");
  }
  // A failed push is not retried: the next check finds the name unchanged.
  setHostName(std::move(current.value));
  return true;
}

void HostnameMonitor::checkFile(const std::string& path, const std::function<void(bool)>& callback) {
  for (int i = 0; i < settings_.fileTries; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      callback(true);
      return;
    }
    std::unique_lock lock(lifeMutex_);
    if (stopCv_.wait_for(lock, settings_.filePause, [this] { return stopping_; })) return;
  }
}

frame::Result<frame::ClientResponse> HostnameMonitor::send(frame::NetClient& client, frame::ClientRequest request) {
  // The I/O threads carry the request; this thread only waits for it.
  try {
    return boost::asio::co_spawn(ioc_, client.Do(std::move(request)), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    return frame::Result<frame::ClientResponse>::Failure(e.what());
  }
}

TextResult HostnameMonitor::getCombinedHostName() {
  auto res = send(client_, {"GET", settings_.backendBase + std::string(DEVICE_NAME_PATH), {}, std::nullopt, nullptr});
  if (!res.Ok()) return TextResult::Failure("getCombinedHostName: httpErr " + *res.error);
  // A truncated body is used as far as it arrived.
  const std::string& body = res.value.body;
  if (res.value.status != 200) return TextResult::Failure("getCombinedHostName: Failed to change hostname " + body);
  log_.Info("getCombinedHostName: Success API Response : ", body);
  if (!IsValidJson(body)) {
    log_.Error("getCombinedHostName: Failed to Unmarshal body");
    return TextResult::Failure("getCombinedHostName: Failed to Unmarshal body");
  }
  auto routerName = TextAt(body, "result.hostname");
  auto hbxName = TextAt(body, "result.hbx_hostname");
  if (!routerName || !hbxName) {
    return TextResult::Failure("getCombinedHostName: key hostname and hbx_hostname are not exist");
  }
  const std::string lastKnown = HostName();
  CombinedName combined = CombineHostName(lastKnown, *routerName, *hbxName);
  if (combined.replaced) {
    log_.Info("getCombinedHostName: start to replace with new HBX hostname ", " from ", withoutDashes(lastKnown), " to ",
              *hbxName);
    log_.Info("hostnameMonitor: match case: combinedHostname ", combined.name);
  } else {
    log_.Info("hostnameMonitor: no match case: combinedHostname ", combined.name);
  }
  return TextResult::Success(std::move(combined.name));
}

frame::Error HostnameMonitor::changeNameFlow(const std::string& name) {
  const std::string body = relay::EncodeRecord({{"name", boost::json::value(name)}});
  const std::string url = settings_.backendBase + std::string(DEVICE_NAME_PATH);
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    const std::string error = "parse \"" + url + "\": " + parsed.error().message();
    log_.Info("changeNameFlow: PATCH error : ", error);
    return "changeNameFlow: req error " + error;
  }
  auto res = send(pushClient_, {"PATCH", url, {{"Content-Type", "application/json"}}, body, nullptr});
  if (!res.Ok()) return "changeNameFlow: httpErr " + *res.error;
  if (res.value.status != 200) return "changeNameFlow: Failed to change hostname " + res.value.body;
  log_.Info("changeNameFlow: Success API Response : ", res.value.body);
  return std::nullopt;
}

}  // namespace host
