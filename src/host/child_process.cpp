#include "host/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace host {

namespace {

// System texts start with a capital; descriptions here are all lower case
// after the prefix ("exit status 1", "signal: killed").
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  return d != nullptr ? lowerFirst(d) : "errno " + std::to_string(err);
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d != nullptr ? lowerFirst(d) : "signal " + std::to_string(sig);
}

std::string startError(const std::string& program, int err) {
  // A bare name goes through the PATH search, where "not found" and "not
  // executable" both mean no usable program was found.
  const bool searched = program.find('/') == std::string::npos;
  if (searched && (err == ENOENT || err == EACCES || err == ENOTDIR)) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "exec: \"" + program + "\": " + errnoText(err);
}

// Keeps our pipe ends off descriptors 0-2 so the child's redirections cannot
// clobber them when the service runs with a standard stream closed.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Owns the spawn descriptions for the duration of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (okAttr_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare(int writeEnd) {
    if (!okActions_ || !okAttr_) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, writeEnd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, writeEnd, 2);
    // Descriptors the service opened without close-on-exec stay with it.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return rc;

    // Ignored signals (SIGPIPE in a network service) would otherwise stay
    // ignored in the child and change how pipelines end.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
      sigaddset(&defaults, sig);
    }
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &emptyMask);
    // A group of its own, so that a kill ends the child's children too.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool okActions_ = false;
  bool okAttr_ = false;
};

// The wait status once pid has ended, nullopt while it runs.
frame::Result<std::optional<int>> reapIfEnded(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return frame::Result<std::optional<int>>::Success(status);
    if (r == 0) return frame::Result<std::optional<int>>::Success(std::nullopt);
    if (errno != EINTR) return frame::Result<std::optional<int>>::Failure("wait: " + errnoText(errno));
  }
}

// Each wake-up may be for another child: the pid is checked again every time.
template <class Wake>
boost::asio::awaitable<frame::Result<int>> reapAfterWakes(pid_t pid, Wake& wake) {
  for (;;) {
    auto ended = reapIfEnded(pid);
    if (!ended.Ok()) co_return frame::Result<int>::Failure(std::move(*ended.error));
    if (ended.value) co_return frame::Result<int>::Success(*ended.value);
    boost::system::error_code ec;
    co_await wake(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return frame::Result<int>::Failure("wait: " + ec.message());
  }
}

}  // namespace

frame::Result<Child> SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return frame::Result<Child>::Failure("pipe: " + errnoText(errno));
  const int readEnd = aboveStdio(fds[0]);
  const int writeEnd = aboveStdio(fds[1]);
  if (readEnd < 0 || writeEnd < 0) {
    const int err = errno;
    closeQuietly(readEnd);
    closeQuietly(writeEnd);
    return frame::Result<Child>::Failure("pipe: " + errnoText(err));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(writeEnd);
    if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
  }
  // Only the child may hold the write end, or the end of its output would
  // never be seen.
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    return frame::Result<Child>::Failure(startError(program, rc));
  }
  return frame::Result<Child>::Success(Child{pid, readEnd});
}

boost::asio::awaitable<frame::Result<int>> AwaitExit(pid_t pid, ExitWatch watch) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (watch == ExitWatch::Auto) {
    // Readable once the process has ended; no signal handler involved.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    boost::asio::posix::stream_descriptor ended(ex);
    boost::system::error_code ec;
    if (pidfd >= 0) ended.assign(pidfd, ec);
    if (pidfd >= 0 && ec) ::close(pidfd);
    if (ended.is_open()) {
      auto wake = [&ended](auto token) {
        return ended.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(token));
      };
      co_return co_await reapAfterWakes(pid, wake);
    }
  }
  // The set records a SIGCHLD that arrives between the check and the wait,
  // and it is in place before the first check.
  boost::asio::signal_set childEnded(ex);
  boost::system::error_code ec;
  childEnded.add(SIGCHLD, ec);
  if (ec) co_return frame::Result<int>::Failure("wait: " + ec.message());
  auto wake = [&childEnded](auto token) { return childEnded.async_wait(std::move(token)); };
  co_return co_await reapAfterWakes(pid, wake);
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace host
