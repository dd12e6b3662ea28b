#pragma once
// Host facts read from the file system and the host's configuration.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/core/result.h"
#include "frame/log/logger.h"
#include "host/host_paths.h"

namespace host {

// True when `path` (links followed) exists and is not a directory; any
// failure to examine it counts as absent.
bool FileExists(const std::string& path);

// The host name from the system configuration, with leading and trailing line
// feeds removed (other white space, carriage returns included, is kept).
// Errors: "Failed to get HBX GetHostname due to <getcfg> is not exist" when
// the reader is missing (nothing is run), "Failed to getcfg" when it fails.
// The reader runs under paths.limits, awaited on the caller's executor.
boost::asio::awaitable<frame::Result<std::string>> GetHostname(HostPaths paths, frame::Logger& log);

}  // namespace host
