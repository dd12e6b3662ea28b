#pragma once
// Host facts read from the file system and the host's configuration.

#include <chrono>
#include <string>

#include "frame/logger.h"
#include "frame/result.h"

namespace host {

// Where the host's configuration reader and system configuration live
// (HBX_GET_CFG and HBX_SYSBASE_CONFIG_PATH in the process; temp files in tests),
// and how long one run of the reader may take.
struct HostPaths {
  std::string getcfg;
  std::string sysbaseConf;
  std::chrono::milliseconds commandTimeLimit{0};  // 0: none
};

// True when `path` (links followed) exists and is not a directory; any
// failure to examine it counts as absent.
bool FileExists(const std::string& path);

// The host name from the system configuration, with leading and trailing line
// feeds removed (other white space, carriage returns included, is kept).
// Errors: "Failed to get HBX GetHostname due to <getcfg> is not exist" when
// the reader is missing (nothing is run), "Failed to getcfg" when it fails.
frame::Result<std::string> GetHostname(const HostPaths& paths, frame::Logger& log);

}  // namespace host
