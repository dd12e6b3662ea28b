#pragma once
// File-change notification for single files on Linux inotify. A watch follows
// the file, not the name: once the file is removed or moved away, a new file
// at the same path is seen only after the path has been added again.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "frame/core/result.h"

namespace host {

enum class ChangeKind : std::uint8_t {
  Create = 1 << 0,  // IN_CREATE, IN_MOVED_TO
  Write = 1 << 1,   // IN_MODIFY
  Remove = 1 << 2,  // IN_DELETE_SELF, IN_DELETE
  Rename = 1 << 3,  // IN_MOVE_SELF, IN_MOVED_FROM
  Chmod = 1 << 4,   // IN_ATTRIB
};

// One notification; it may carry several kinds at once.
struct FileEvent {
  std::string path;
  std::uint8_t kinds = 0;

  bool Has(ChangeKind k) const { return (kinds & static_cast<std::uint8_t>(k)) != 0; }
};

// A queue overflow or a failed read of the notifications.
struct WatchError {
  std::string text;
};

// Next() after Close().
struct WatcherClosed {};

using WatchItem = std::variant<FileEvent, WatchError, WatcherClosed>;

// Every call must come from the executor the watcher was created on, on the
// one thread that runs its loop.
class InotifyWatcher {
 public:
  static frame::Result<std::unique_ptr<InotifyWatcher>> Create(boost::asio::any_io_executor ex);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the file now at path; adding it again after the file was
  // replaced moves the watch to the new file.
  frame::Error Add(const std::string& path);

  // Waits for the next event or error, one at a time; one reader at a time.
  // Notifications for ended watches (IN_IGNORED) are dropped, and so is an
  // event carrying neither remove nor rename whose path is gone when it is
  // read.
  boost::asio::awaitable<WatchItem> Next();

  // Ends a pending Next() with WatcherClosed and releases the watches.
  void Close();

 private:
  explicit InotifyWatcher(boost::asio::posix::stream_descriptor fd);
  void readBatch();
  void queueEvent(int wd, std::uint32_t mask, std::string_view name);

  boost::asio::posix::stream_descriptor fd_;
  bool closed_ = false;
  std::map<int, std::string> paths_;    // watch descriptor -> path
  std::map<std::string, int> watches_;  // path -> watch descriptor
  std::deque<WatchItem> pending_;       // read but not yet handed over
};

}  // namespace host
