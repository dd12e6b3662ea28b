/*
 * Turns changes of the host's configuration file into name pushes. Systeminit records the current
 * name and starts one coroutine; a write, or the file's return after a removal or rename, makes it
 * read the name again. If that differs from the remembered name, the router's names are fetched,
 * combined and sent back with PATCH. The remembered name serves both as the test for a change and
 * as the text to replace, so it is updated only after the combining. The destructor stops the
 * coroutine on its loop and follows state_ until it has ended.
 */
#include "host/hostname_monitor.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "host/backend_json.h"
#include "host/command_runner.h"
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

// With last "my-nas", router "mynas-den" and host "new-box", the bare texts are "mynas" and
// "newbox" and the result is "newbox-den". Router "den" has no match and gives "newboxden". The
// router's own dashes stay, so "my-nas-den" does not match either.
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
  // The search goes on in the router's name, behind the text just replaced, and never in out. So a
  // new name that contains the old one, "nas2" for "nas", is not replaced again.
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
    : settings_(std::move(settings)),
      ex_(ioc.get_executor()),
      client_(client),
      pushClient_(pushClient),
      log_(log),
      pause_(ex_) {}

HostnameMonitor::~HostnameMonitor() {
  if (state_ == MonitorState::Idle) return;
  // The stop runs on the loop even when the task has already ended; it is
  // awaited before the task, whose last touch of this object is the store of
  // Ended.
  std::atomic<bool> stopped{false};
  boost::asio::post(ex_, [this, &stopped] {
    stop();
    stopped = true;
    stopped.notify_all();
  });
  stopped.wait(false);
  for (auto s = state_.load(); s != MonitorState::Ended; s = state_.load()) state_.wait(s);
}

void HostnameMonitor::stop() {
  // The flag reaches the task where it waits on neither watcher nor timer, for instance during a
  // backend request; the two calls below only wake those two waits.
  stopping_ = true;
  if (watcher_) watcher_->Close();
  pause_.cancel();
}

void HostnameMonitor::Systeminit() {
  log_.Info("Systeminit");
  // Before the loops run, on a loop of its own.
  auto name = RunNow(GetHostname(settings_.paths, log_));
  // On failure the remembered name stays empty. The next read that yields a name then counts as a
  // change, and the host's name is put in front.
  if (name.Ok()) {
    setHostName(name.value);
    log_.Info("Systeminit: hbx hostname : ", name.value);
  }
  auto idle = MonitorState::Idle;
  // The state leaves Idle before the task is spawned, so the destructor knows to wait for it; a
  // second call starts no second task.
  if (!state_.compare_exchange_strong(idle, MonitorState::Starting)) return;
  boost::asio::co_spawn(ex_, task(), boost::asio::detached);
}

std::string HostnameMonitor::HostName() const {
  std::lock_guard lock(nameMutex_);
  return hbxHostName_;
}

void HostnameMonitor::setHostName(std::string name) {
  std::lock_guard lock(nameMutex_);
  hbxHostName_ = std::move(name);
}

MonitorState HostnameMonitor::State() const { return state_; }

void HostnameMonitor::setState(MonitorState state) {
  state_ = state;
  state_.notify_all();
}

boost::asio::awaitable<void> HostnameMonitor::task() {
  // The steps report their failures as values; this catches only what they
  // cannot (out of memory, say), so that the monitor still ends in order.
  try {
    co_await hostnameMonitor();
  } catch (const std::exception& e) {
    log_.Error("hostnameMonitor: error : ", e.what());
  }
  // Covers ends that stop() did not cause, such as a watch error. It must come before Ended, after
  // which the destructor may return and the members go.
  if (watcher_) watcher_->Close();
  setState(MonitorState::Ended);
}

boost::asio::awaitable<void> HostnameMonitor::hostnameMonitor() {
  auto created = InotifyWatcher::Create(ex_);
  if (!created.Ok()) {
    log_.Error("Systeminit: Failed to create watcher");
    co_return;
  }
  // A stop() that ran while watcher_ was still null had nothing to close; without this test the
  // loop would wait on an open watcher.
  if (stopping_) co_return;
  watcher_ = std::move(created.value);
  // Without the file the task still waits; nothing will ever arrive.
  if (watcher_->Add(settings_.paths.sysbaseConf)) {
    log_.Error("Systeminit: Failed to add " + settings_.paths.sysbaseConf + " to watcher");
  }
  setState(MonitorState::Watching);
  co_await monitorLoop();
}

boost::asio::awaitable<void> HostnameMonitor::monitorLoop() {
  const std::string& path = settings_.paths.sysbaseConf;
  for (;;) {
    WatchItem item = co_await watcher_->Next();
    if (std::holds_alternative<WatcherClosed>(item)) co_return;
    if (auto* error = std::get_if<WatchError>(&item)) {
      log_.Error("hostnameMonitor: error : ", error->text);
      co_return;
    }
    const FileEvent& event = std::get<FileEvent>(item);
    setState(MonitorState::Handling);
    if (event.Has(ChangeKind::Create)) log_.Info("hostnameMonitor: Create : ", event.path);
    if (event.Has(ChangeKind::Write)) {
      log_.Info("hostnameMonitor: Write : ", event.path);
      if (!co_await checkHostnameChange("hostnameMonitor: hostname is changed : ")) co_return;
    }
    if (event.Has(ChangeKind::Remove) || event.Has(ChangeKind::Rename)) {
      log_.Info("hostnameMonitor: Rename or Remove : ", event.path);
      bool back = false;
      co_await checkFile(path, [&back](bool found) { back = found; });
      // A file that did not come back stays unwatched.
      if (back) {
        // The old watch went with the old file. The new one is set before the name is read, so a
        // write after the reading still brings an event; in the other order, a write between the
        // two would be missed.
        if (watcher_->Add(path)) log_.Error("hostnameMonitor: Failed to add " + path + " to watcher");
        if (!co_await checkHostnameChange("hostnameMonitor: Remove or Rename case: hostname is changed : ")) co_return;
      }
    }
    if (event.Has(ChangeKind::Chmod)) log_.Debug("hostnameMonitor: Chmod : ", event.path);
    if (stopping_) co_return;
    setState(MonitorState::Watching);
  }
}

boost::asio::awaitable<bool> HostnameMonitor::checkHostnameChange(std::string_view notice) {
  auto current = co_await GetHostname(settings_.paths, log_);
  if (!current.Ok() || current.value == HostName()) co_return true;
  log_.Info(notice, current.value);
  // Needs the old name still in hbxHostName_, as that is what it looks for in the router's name;
  // hence setHostName comes later on each path below.
  auto combined = co_await getCombinedHostName();
  if (!combined.Ok()) {
    setHostName(std::move(current.value));
    co_return false;
  }
  // Counts bytes, not characters: "newbox" before "mainfloor" makes 15 and passes, before
  // "livingroom" it makes 16 and the monitor ends. A failed push, by contrast, lets it go on.
  if (combined.value.size() > MAX_DEVICE_NAME_BYTES) {
    log_.Error("hostnameMonitor: Exceed length 15");
    setHostName(std::move(current.value));
    co_return false;
  }
  if (auto error = co_await changeNameFlow(combined.value)) {
    log_.Error("hostnameMonitor: Failed to change hostname due to ", *error, " ");
  } else {
    log_.Info("hostnameMonitor: hostname is changed successfully");
  }
  // A failed push is not retried: the next check finds the name unchanged.
  setHostName(std::move(current.value));
  co_return true;
}

boost::asio::awaitable<void> HostnameMonitor::checkFile(std::string path, std::function<void(bool)> callback) {
  // With three tries and a pause of 100 ms, the file is examined at 0, 100 and 200 ms and given up
  // at 300.
  for (int i = 0; i < settings_.fileTries; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      callback(true);
      co_return;
    }
    if (stopping_) co_return;
    pause_.expires_after(settings_.filePause);
    boost::system::error_code ec;
    // A cancelled wait fills ec instead of throwing; the flag below, not ec, decides whether to go
    // on.
    co_await pause_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stopping_) co_return;
  }
}

boost::asio::awaitable<TextResult> HostnameMonitor::getCombinedHostName() {
  auto res = co_await GetBackendJson(client_, settings_.backendBase + std::string(DEVICE_NAME_PATH),
                                     "getCombinedHostName", "Failed to change hostname", log_);
  if (!res.Ok()) co_return res;
  const std::string& body = res.value;
  auto routerName = TextAt(body, "result.hostname");
  auto hbxName = TextAt(body, "result.hbx_hostname");
  // A JSON null counts as present, since TextAt gives it as empty text; a null hostname thus
  // combines to the host's bare name alone.
  if (!routerName || !hbxName) {
    co_return TextResult::Failure("getCombinedHostName: key hostname and hbx_hostname are not exist");
  }
  const std::string lastKnown = HostName();
  CombinedName combined = CombineHostName(lastKnown, *routerName, *hbxName);
  if (combined.replaced) {
    log_.Info("getCombinedHostName: start to replace with new HBX hostname ", " from ", withoutDashes(lastKnown),
              " to ", *hbxName);
    log_.Info("hostnameMonitor: match case: combinedHostname ", combined.name);
  } else {
    log_.Info("hostnameMonitor: no match case: combinedHostname ", combined.name);
  }
  co_return TextResult::Success(std::move(combined.name));
}

boost::asio::awaitable<frame::Error> HostnameMonitor::changeNameFlow(std::string name) {
  const std::string body = relay::EncodeRecord({{"name", boost::json::value(name)}});
  const std::string url = settings_.backendBase + std::string(DEVICE_NAME_PATH);
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    const std::string error = "parse \"" + url + "\": " + parsed.error().message();
    log_.Info("changeNameFlow: PATCH error : ", error);
    co_return "changeNameFlow: req error " + error;
  }
  frame::ClientRequest req{"PATCH", url, {{"Content-Type", "application/json"}}, body, nullptr};
  auto res = co_await pushClient_.Do(std::move(req));
  if (!res.Ok()) co_return "changeNameFlow: httpErr " + *res.error;
  // Only 200 is success; a 204, for example, is reported as a failure too.
  if (res.value.status != 200) co_return "changeNameFlow: Failed to change hostname " + res.value.body;
  log_.Info("changeNameFlow: Success API Response : ", res.value.body);
  co_return std::nullopt;
}

}  // namespace host
