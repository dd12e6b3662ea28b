#pragma once
// Starting a host program as a child of its own and awaiting its end without
// holding a thread. The child runs in a process group of its own (so that it
// can be ended with everything it started), with /dev/null as its input and
// one pipe for both output streams.

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/core/result.h"

namespace host {

// A started child: its id, which is also its process group's, and the read
// end of its output pipe (close-on-exec, above the standard descriptors),
// now owned by the caller.
struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Starts program (a path, or a bare name looked up on PATH) with args, each
// one argument. The error is the description of why it could not start
// ("exec: \"x\": executable file not found in $PATH").
frame::Result<Child> SpawnChild(const std::string& program, const std::vector<std::string>& args);

// How the end of a child is noticed: a process descriptor, which kernels
// before 5.3 lack (Auto then falls back to Signal), or SIGCHLD through the
// executor's signal handling.
enum class ExitWatch { Auto, Signal };

// Waits on the calling coroutine's executor until the child pid has ended
// and reaps it; gives its wait status. Reaps that pid only: children the
// rest of the process owns are left alone.
boost::asio::awaitable<frame::Result<int>> AwaitExit(pid_t pid, ExitWatch watch = ExitWatch::Auto);

// "exit status 1", "signal: killed", ... for a wait status.
std::string StatusText(int status);

}  // namespace host
