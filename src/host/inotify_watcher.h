#pragma once
// File-change notification for single files on Linux inotify. A watch follows
// the file, not the name: once the file is removed or moved away, a new file
// at the same path is seen only after the path has been added again.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/result.h"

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

class InotifyWatcher {
 public:
  static frame::Result<std::unique_ptr<InotifyWatcher>> Create();
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the file now at path; adding it again after the file was
  // replaced moves the watch to the new file.
  frame::Error Add(const std::string& path);

  // Blocks until the next event or error, one at a time. Notifications for
  // ended watches (IN_IGNORED) are dropped, and so is an event carrying
  // neither remove nor rename whose path is gone when it is read.
  WatchItem Next();

  // Safe from any thread; wakes a blocked Next() and releases the watches.
  void Close();

 private:
  InotifyWatcher(int inotifyFd, int wakeFd);
  void readBatch();
  void queueEvent(int wd, std::uint32_t mask, std::string_view name);

  const int wakeFd_;
  int inotifyFd_;
  std::atomic<bool> closed_{false};
  std::mutex readMutex_;  // held by Next(); Close() waits for it before releasing
  std::mutex watchMutex_;
  std::map<int, std::string> paths_;   // watch descriptor -> path
  std::map<std::string, int> watches_;  // path -> watch descriptor
  std::deque<WatchItem> pending_;      // read but not yet handed over
};

}  // namespace host
