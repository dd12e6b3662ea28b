#include "host/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "frame/duration.h"

extern char** environ;

namespace host {

namespace {

struct ChildOutcome {
  std::string output;
  std::optional<std::string> error;  // description of the failure, if any
};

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

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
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
    // A group of its own, so that a time-out ends the child's children too.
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

// Waits until the pipe has data or EOF; false once the deadline has passed.
bool awaitOutput(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let read() report it
  }
}

// Starts the child with both output streams on one pipe, reads to EOF and
// reaps it. Past the time limit the child's process group is killed.
ChildOutcome runCaptured(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeLimit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, "pipe: " + errnoText(errno)};
  const int readEnd = aboveStdio(fds[0]);
  const int writeEnd = aboveStdio(fds[1]);
  if (readEnd < 0 || writeEnd < 0) {
    const int err = errno;
    closeQuietly(readEnd);
    closeQuietly(writeEnd);
    return {{}, "pipe: " + errnoText(err)};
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
  // Only the child may hold the write end, or EOF would never come.
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    return {{}, startError(program, rc)};
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeLimit > std::chrono::milliseconds::zero()) deadline = std::chrono::steady_clock::now() + timeLimit;
  bool timedOut = false;

  ChildOutcome outcome;
  char buf[65536];
  for (;;) {
    if (!awaitOutput(readEnd, deadline)) {
      // Its children may hold the pipe open after it is gone; end them all.
      ::kill(-pid, SIGKILL);
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n > 0) {
      outcome.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(readEnd);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    outcome.error = "wait: " + errnoText(errno);
  } else if (timedOut) {
    outcome.error = "time limit of " + frame::FormatDuration(timeLimit) + " exceeded (" + statusText(status) + ")";
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = statusText(status);
  }
  return outcome;
}

}  // namespace

frame::Result<std::string> RunExec(const std::string& program, const std::vector<std::string>& args, frame::Logger& log,
                                   std::chrono::milliseconds timeLimit) {
  std::string commandText = program + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) commandText += ' ';
    commandText += args[i];
  }
  log.Info(commandText);

  auto outcome = runCaptured(program, args, timeLimit);
  if (outcome.error) {
    log.Error("cmd.Run() failed with " + *outcome.error + "\n");
    return frame::Result<std::string>::Failure(std::move(*outcome.error), std::move(outcome.output));
  }
  log.Info(outcome.output);
  return frame::Result<std::string>::Success(std::move(outcome.output));
}

std::pair<std::string, bool> RunExec(const std::string& commandLine, frame::Logger& log,
                                     std::chrono::milliseconds timeLimit) {
  log.Info("Run Cmd: ", commandLine);
  auto outcome = runCaptured("bash", {"-c", commandLine}, timeLimit);
  if (outcome.error) {
    log.Error("cmd.Run() failed with ", *outcome.error);
    return {std::move(*outcome.error), false};
  }
  log.Debug("Return: ", outcome.output);
  return {std::move(outcome.output), true};
}

}  // namespace host
