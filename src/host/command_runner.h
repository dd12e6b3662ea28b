#pragma once
// Running host programs and capturing what they print. Standard output and
// standard error share one pipe, so the capture keeps the order in which the
// child wrote them. A run holds no thread: the child's output is read and its
// end awaited on the calling coroutine's executor, so a slow program delays
// its own caller only. Past the time limit, or once it has printed more than
// the output limit, the child is killed with every process of its group and
// the run fails.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frame/core/result.h"
#include "frame/log/logger.h"
#include "host/host_paths.h"

namespace host {

// Runs `program` (a path, or a bare name looked up on PATH) directly, without
// a shell; each entry of `args` reaches the child as one argument. On failure
// (cannot start, non-zero exit, killed by a signal, over a limit) the error
// is its description ("exit status 1", "signal: killed", ...) and the value
// holds whatever output was kept.
boost::asio::awaitable<frame::Result<std::string>> RunExec(std::string program, std::vector<std::string> args,
                                                           frame::Logger& log, CommandLimits limits = {});

// Runs `commandLine` through "bash -c". Returns the output unchanged and true,
// or the error's description and false (the output is then discarded).
boost::asio::awaitable<std::pair<std::string, bool>> RunExec(std::string commandLine, frame::Logger& log,
                                                             CommandLimits limits = {});

// For start-up, before the I/O loops run: completes call on a loop of its
// own and blocks the calling thread until then.
template <class T>
T RunNow(boost::asio::awaitable<T> call) {
  boost::asio::io_context ioc(1);
  auto done = boost::asio::co_spawn(ioc, std::move(call), boost::asio::use_future);
  ioc.run();
  return done.get();
}

}  // namespace host
