#pragma once
// A write(2) stand-in for a disk with room for a given number of bytes more:
// a write past it is cut short and the one after fails with ENOSPC, as on a
// full file system. Copies share one disk.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>

namespace testsupport {

class FillingDisk {
 public:
  void SetRoom(std::size_t bytes) { state_->room = bytes; }

  ssize_t operator()(int fd, const void* data, std::size_t size) const {
    std::size_t room = state_->room;
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t n = ::write(fd, data, std::min(size, room));
    if (n > 0) state_->room -= static_cast<std::size_t>(n);
    return n;
  }

 private:
  struct State {
    std::atomic<std::size_t> room{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
