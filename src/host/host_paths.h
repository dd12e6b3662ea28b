#pragma once
// Where the host's configuration reader and system configuration live, and
// how long one run of the reader may take. Main fills it from the settings
// (temp files in tests). Sign-in reads the host's configuration too, so this
// header stands alone: auth includes it and nothing else of host.

#include <chrono>
#include <string>

namespace host {

struct HostPaths {
  std::string getcfg;
  std::string sysbaseConf;
  std::chrono::milliseconds commandTimeLimit{0};  // 0: none
};

}  // namespace host
