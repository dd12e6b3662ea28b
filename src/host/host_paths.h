#pragma once
// Where the host's configuration reader and system configuration live, and
// what one run of a host program may take. Main fills it from the settings
// (temp files in tests). Sign-in reads the host's configuration too, so this
// header stands alone: auth includes it and nothing else of host.

#include <chrono>
#include <cstddef>
#include <string>

namespace host {

// Bounds of one host program run; a run past either is killed and fails.
struct CommandLimits {
  std::chrono::milliseconds time{0};  // 0: none
  std::size_t output = 0;             // bytes of output kept; 0: none
};

struct HostPaths {
  std::string getcfg;
  std::string sysbaseConf;
  CommandLimits limits{};
};

}  // namespace host
