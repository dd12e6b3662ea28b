#pragma once
// Names of the host's configuration: the reader program, the system
// configuration file and where the host name sits in it. Fixed at build time;
// main hands them to the components that need them.

#include <string_view>

namespace host {

inline constexpr std::string_view HBX_GET_CFG = "/sbin/getcfg";
inline constexpr std::string_view HBX_SYSBASE_SECTION = "System";
inline constexpr std::string_view HBX_SYSBASE_FIELD = "Server Name";
inline constexpr std::string_view HBX_SYSBASE_CONFIG_PATH = "/etc/config/sysbase.conf";
// The package's own configuration on the host (holds the package version).
inline constexpr std::string_view HBX_HUBAPP_CONFIG_PATH = "/etc/config/hubapp.conf";

}  // namespace host
