#pragma once
// Running host programs and capturing what they print. Standard output and
// standard error share one pipe, so the capture keeps the order in which the
// child wrote them. Both runners block their caller until the child has ended;
// call them off the I/O threads. With a time limit, a child still running
// when it expires is killed with every process it started, and the run
// fails; so a hung host program holds a worker thread for that long at most.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frame/logger.h"
#include "frame/result.h"

namespace host {

inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{0};

// Runs `program` (a path, or a bare name looked up on PATH) directly, without
// a shell; each entry of `args` reaches the child as one argument. On failure
// (cannot start, non-zero exit, killed by a signal) the error is its
// description ("exit status 1", "signal: killed", ...) and the value holds
// whatever output was captured.
frame::Result<std::string> RunExec(const std::string& program, const std::vector<std::string>& args, frame::Logger& log,
                                   std::chrono::milliseconds timeLimit = NO_TIME_LIMIT);

// Runs `commandLine` through "bash -c". Returns the output unchanged and true,
// or the error's description and false (the output is then discarded).
std::pair<std::string, bool> RunExec(const std::string& commandLine, frame::Logger& log,
                                     std::chrono::milliseconds timeLimit = NO_TIME_LIMIT);

}  // namespace host
