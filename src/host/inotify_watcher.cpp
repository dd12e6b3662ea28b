#include "host/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr std::uint32_t WATCH_MASK =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  return d != nullptr ? std::string(d) : "errno " + std::to_string(err);
}

std::uint8_t kindsOf(std::uint32_t mask) {
  std::uint8_t kinds = 0;
  auto set = [&](std::uint32_t flags, ChangeKind k) {
    if (mask & flags) kinds |= static_cast<std::uint8_t>(k);
  };
  set(IN_CREATE | IN_MOVED_TO, ChangeKind::Create);
  set(IN_MODIFY, ChangeKind::Write);
  set(IN_DELETE_SELF | IN_DELETE, ChangeKind::Remove);
  set(IN_MOVE_SELF | IN_MOVED_FROM, ChangeKind::Rename);
  set(IN_ATTRIB, ChangeKind::Chmod);
  return kinds;
}

bool pathGone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

frame::Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::Create() {
  using R = frame::Result<std::unique_ptr<InotifyWatcher>>;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return R::Failure("inotify_init1: " + errnoText(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return R::Failure("eventfd: " + errnoText(err));
  }
  return R::Success(std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd, wake)));
}

InotifyWatcher::InotifyWatcher(int inotifyFd, int wakeFd) : wakeFd_(wakeFd), inotifyFd_(inotifyFd) {}

InotifyWatcher::~InotifyWatcher() {
  Close();
  ::close(wakeFd_);
}

frame::Error InotifyWatcher::Add(const std::string& path) {
  std::lock_guard lock(watchMutex_);
  if (inotifyFd_ < 0) return "inotify watcher already closed";
  const int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), WATCH_MASK);
  if (wd < 0) return path + ": " + errnoText(errno);
  // The path now names another file: the old file is no longer of interest.
  if (auto old = watches_.find(path); old != watches_.end() && old->second != wd) {
    ::inotify_rm_watch(inotifyFd_, old->second);
    paths_.erase(old->second);
  }
  watches_[path] = wd;
  paths_[wd] = path;
  return std::nullopt;
}

WatchItem InotifyWatcher::Next() {
  std::lock_guard lock(readMutex_);
  for (;;) {
    if (closed_) return WatcherClosed{};
    if (!pending_.empty()) {
      WatchItem item = std::move(pending_.front());
      pending_.pop_front();
      return item;
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return WatchError{"poll inotify: " + errnoText(errno)};
    }
    if (closed_) return WatcherClosed{};
    if (fds[0].revents != 0) readBatch();
  }
}

void InotifyWatcher::readBatch() {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    pending_.emplace_back(WatchError{"read inotify: " + errnoText(errno)});
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof(inotify_event)) {
    pending_.emplace_back(WatchError{"read inotify: short read"});
    return;
  }
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
    inotify_event ev;
    std::memcpy(&ev, buf + offset, sizeof ev);
    const char* name = buf + offset + sizeof(inotify_event);
    offset += sizeof(inotify_event) + ev.len;
    if (offset > static_cast<std::size_t>(n)) {
      pending_.emplace_back(WatchError{"read inotify: short read"});
      return;
    }
    queueEvent(ev.wd, ev.mask, ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len)) : std::string_view());
  }
}

void InotifyWatcher::queueEvent(int wd, std::uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    pending_.emplace_back(WatchError{"inotify queue overflow"});
    return;
  }
  std::string path;
  {
    std::lock_guard lock(watchMutex_);
    auto it = paths_.find(wd);
    if (it == paths_.end()) return;  // a watch already replaced or ended
    path = it->second;
    if (mask & IN_IGNORED) {
      // The kernel ended the watch (file gone, or removed by Add).
      if (auto w = watches_.find(path); w != watches_.end() && w->second == wd) watches_.erase(w);
      paths_.erase(it);
      return;
    }
  }
  if (!name.empty()) path += "/" + std::string(name);
  FileEvent event{std::move(path), kindsOf(mask)};
  if (event.kinds == 0) return;
  if (!event.Has(ChangeKind::Remove) && !event.Has(ChangeKind::Rename) && pathGone(event.path)) return;
  pending_.emplace_back(std::move(event));
}

void InotifyWatcher::Close() {
  closed_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
  std::lock_guard readLock(readMutex_);
  std::lock_guard watchLock(watchMutex_);
  if (inotifyFd_ >= 0) {
    ::close(inotifyFd_);  // ends every watch
    inotifyFd_ = -1;
  }
  paths_.clear();
  watches_.clear();
  pending_.clear();
}

}  // namespace host
