#include "host/command_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frame/core/duration.h"
#include "host/child_process.h"

namespace host {

namespace {

constexpr std::size_t READ_STEP = 64 * 1024;

struct ChildOutcome {
  std::string output;
  std::optional<std::string> error;  // description of the failure, if any
};

enum class Overrun { None, Time, Output };

// A running child as the time limit's handler and the reader share it, all
// on the caller's executor. Once the child has been reaped its id may name
// another process: nothing is sent to it after that. Gone unreaped (its
// loop torn down mid-run), it ends the child's group on the way out.
class RunningChild {
 public:
  RunningChild(pid_t pid, boost::asio::posix::stream_descriptor& output) : pid_(pid), output_(&output) {}
  ~RunningChild() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Kills the child's whole group, whose members may hold the pipe open
  // after it is gone, and stops reading.
  void Kill(Overrun why) {
    if (reaped_ || killed_) return;
    killed_ = true;
    overrun_ = why;
    ::kill(-pid_, SIGKILL);
    boost::system::error_code ignored;
    if (output_ != nullptr) output_->cancel(ignored);
  }

  void OutputClosed() { output_ = nullptr; }
  void Reaped() { reaped_ = true; }
  Overrun Why() const { return overrun_; }

 private:
  const pid_t pid_;
  boost::asio::posix::stream_descriptor* output_;  // until it is closed
  bool reaped_ = false;
  bool killed_ = false;
  Overrun overrun_ = Overrun::None;
};

std::string limitText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Why a run that could be read failed, if it did.
std::optional<std::string> failureOf(const frame::Result<int>& status, Overrun why, CommandLimits limits) {
  if (!status.Ok()) return status.error;
  switch (why) {
    case Overrun::Time:
      return "time limit of " + frame::FormatDuration(limits.time) + " exceeded (" + StatusText(status.value) + ")";
    case Overrun::Output:
      return "output limit of " + limitText(limits.output) + " exceeded (" + StatusText(status.value) + ")";
    case Overrun::None: break;
  }
  if (WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0) return std::nullopt;
  return StatusText(status.value);
}

// Starts the child, keeps its output up to the limit and reaps it. Past a
// limit the child's process group is killed.
boost::asio::awaitable<ChildOutcome> runCaptured(std::string program, std::vector<std::string> args,
                                                 CommandLimits limits) {
  auto spawned = SpawnChild(program, args);
  if (!spawned.Ok()) co_return ChildOutcome{{}, std::move(spawned.error)};
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::posix::stream_descriptor pipe(ex);
  auto child = std::make_shared<RunningChild>(spawned.value.pid, pipe);
  ChildOutcome outcome;
  boost::system::error_code ec;
  pipe.assign(spawned.value.output, ec);
  if (ec) {
    ::close(spawned.value.output);
    // Unread, the child could block for ever on a full pipe.
    child->Kill(Overrun::None);
    outcome.error = "pipe: " + ec.message();
  }

  boost::asio::steady_timer deadline(ex);
  if (limits.time > std::chrono::milliseconds::zero()) {
    deadline.expires_after(limits.time);
    deadline.async_wait([child](boost::system::error_code ec) {
      if (!ec) child->Kill(Overrun::Time);
    });
  }

  while (pipe.is_open()) {
    // One byte past the limit tells an overrun from output that fits exactly.
    const std::size_t step =
        limits.output == 0 ? READ_STEP : std::min(READ_STEP, limits.output - outcome.output.size() + 1);
    const std::size_t before = outcome.output.size();
    outcome.output.resize(before + step);
    const std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(outcome.output.data() + before, step),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    outcome.output.resize(before + n);
    if (ec) break;  // the end of the output, a read failure, or a kill
    if (limits.output > 0 && outcome.output.size() > limits.output) {
      outcome.output.resize(limits.output);
      child->Kill(Overrun::Output);
      break;
    }
  }
  pipe.close(ec);
  child->OutputClosed();

  auto status = co_await AwaitExit(spawned.value.pid);
  // Reaped, or beyond reach (reaped elsewhere): nothing may be sent to it now.
  child->Reaped();
  deadline.cancel();

  if (!outcome.error) outcome.error = failureOf(status, child->Why(), limits);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<frame::Result<std::string>> RunExec(std::string program, std::vector<std::string> args,
                                                           frame::Logger& log, CommandLimits limits) {
  std::string commandText = program + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) commandText += ' ';
    commandText += args[i];
  }
  log.Info(commandText);

  auto outcome = co_await runCaptured(program, args, limits);
  if (outcome.error) {
    log.Error("cmd.Run() failed with " + *outcome.error + "\n");
    co_return frame::Result<std::string>::Failure(std::move(*outcome.error), std::move(outcome.output));
  }
  log.Info(outcome.output);
  co_return frame::Result<std::string>::Success(std::move(outcome.output));
}

boost::asio::awaitable<std::pair<std::string, bool>> RunExec(std::string commandLine, frame::Logger& log,
                                                             CommandLimits limits) {
  log.Info("Run Cmd: ", commandLine);
  // Named: g++ 12 cannot keep a braced list alive across the suspension.
  std::vector<std::string> args{"-c", commandLine};
  auto outcome = co_await runCaptured("bash", std::move(args), limits);
  if (outcome.error) {
    log.Error("cmd.Run() failed with ", *outcome.error);
    co_return std::pair<std::string, bool>{std::move(*outcome.error), false};
  }
  log.Debug("Return: ", outcome.output);
  co_return std::pair<std::string, bool>{std::move(outcome.output), true};
}

}  // namespace host
