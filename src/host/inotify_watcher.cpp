/*
 * Makes inotify awaitable on an Asio loop. Next hands out queued items first and otherwise waits
 * until the descriptor is readable; readBatch then cuts the bytes into kernel records and
 * queueEvent turns these into items or drops them. Add keeps two maps, path to watch and watch to
 * path, which must change together. Nothing is locked, so all calls belong on the one loop thread.
 */
#include "host/inotify_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Uses lstat, so a dangling symbolic link still counts as there; errors other than ENOENT do not
// count as gone.
bool pathGone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

frame::Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::Create(boost::asio::any_io_executor ex) {
  using R = frame::Result<std::unique_ptr<InotifyWatcher>>;
  // Non-blocking, so that a wake-up with nothing to read cannot hold up the loop in readBatch.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return R::Failure("inotify_init1: " + errnoText(errno));
  boost::system::error_code ec;
  boost::asio::posix::stream_descriptor descriptor(ex);
  descriptor.assign(fd, ec);
  // The descriptor owns fd only once assign has succeeded; until then it must be closed by hand.
  if (ec) {
    ::close(fd);
    return R::Failure("inotify descriptor: " + ec.message());
  }
  return R::Success(std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(descriptor))));
}

InotifyWatcher::InotifyWatcher(boost::asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}

InotifyWatcher::~InotifyWatcher() { Close(); }

frame::Error InotifyWatcher::Add(const std::string& path) {
  if (closed_) return "inotify watcher already closed";
  // The kernel returns the same number for a file already watched and a new one for another file.
  // If path had watch 1 and now gets 2, watch 1 is removed and both maps hold 2.
  const int wd = ::inotify_add_watch(fd_.native_handle(), path.c_str(), WATCH_MASK);
  if (wd < 0) return path + ": " + errnoText(errno);
  // The path now names another file: the old file is no longer of interest.
  if (auto old = watches_.find(path); old != watches_.end() && old->second != wd) {
    ::inotify_rm_watch(fd_.native_handle(), old->second);
    paths_.erase(old->second);
  }
  watches_[path] = wd;
  paths_[wd] = path;
  return std::nullopt;
}

boost::asio::awaitable<WatchItem> InotifyWatcher::Next() {
  for (;;) {
    if (closed_) co_return WatcherClosed{};
    if (!pending_.empty()) {
      WatchItem item = std::move(pending_.front());
      pending_.pop_front();
      co_return item;
    }
    boost::system::error_code ec;
    co_await fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Tested before ec, because Close aborts the wait with an error that would otherwise come out
    // as a WatchError.
    if (closed_) co_return WatcherClosed{};
    if (ec) co_return WatchError{"poll inotify: " + ec.message()};
    readBatch();
  }
}

void InotifyWatcher::readBatch() {
  // Room for 16 records with the longest names; a buffer too small for the next record would make
  // read fail.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  const ssize_t n = ::read(fd_.native_handle(), buf, sizeof buf);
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
    // len includes the zero bytes that pad the name: a 16-byte header with "a.conf" padded to 16
    // puts the next record 32 bytes on.
    offset += sizeof(inotify_event) + ev.len;
    if (offset > static_cast<std::size_t>(n)) {
      pending_.emplace_back(WatchError{"read inotify: short read"});
      return;
    }
    queueEvent(ev.wd, ev.mask, ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len)) : std::string_view());
  }
}

void InotifyWatcher::queueEvent(int wd, std::uint32_t mask, std::string_view name) {
  // Must come before the lookup: an overflow carries watch number -1, which is in no map, and
  // would be dropped silently.
  if (mask & IN_Q_OVERFLOW) {
    pending_.emplace_back(WatchError{"inotify queue overflow"});
    return;
  }
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;  // a watch already replaced or ended
  std::string path = it->second;
  if (mask & IN_IGNORED) {
    // The kernel ended the watch (file gone, or removed by Add).
    if (auto w = watches_.find(path); w != watches_.end() && w->second == wd) watches_.erase(w);
    paths_.erase(it);
    return;
  }
  if (!name.empty()) path += "/" + std::string(name);
  FileEvent event{std::move(path), kindsOf(mask)};
  if (event.kinds == 0) return;
  // Deleting a file first reports changed attributes, as its link count falls; this keeps that
  // from appearing as a Chmod of a missing file.
  if (!event.Has(ChangeKind::Remove) && !event.Has(ChangeKind::Rename) && pathGone(event.path)) return;
  pending_.emplace_back(std::move(event));
}

void InotifyWatcher::Close() {
  closed_ = true;
  boost::system::error_code ec;
  fd_.close(ec);  // ends every watch and a pending wait
  paths_.clear();
  watches_.clear();
  pending_.clear();
}

}  // namespace host
