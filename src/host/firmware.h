#pragma once
// The firmware-version route: compares the router's firmware version (asked
// of the backend API) with the package's version (read from the host) and
// says which of the two is newer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/client/net_client.h"
#include "frame/core/result.h"
#include "frame/http/engine.h"
#include "frame/log/logger.h"
#include "host/host_paths.h"

namespace host {

inline constexpr std::int64_t CODE_GATEX_VERSION_FAILED = 10060;
inline constexpr std::int64_t CODE_HUBAPP_VERSION_FAILED = 10061;
inline constexpr std::int64_t CODE_VERSION_LENGTH_MISMATCH = 10062;

inline constexpr std::string_view GATEX_FW_PATH = "/pelix/api/v1/firmware";

struct FirmwareSettings {
  std::string backendBase;
  std::string getcfg;      // the host's configuration reader
  std::string hubappConf;  // the package's configuration file
  CommandLimits limits{};  // for one run of the reader
};

// The comparison's result record; Encode writes the members in this order.
struct CompareFirmwareResopnse {
  std::string NewVersionDevice;  // "same", "hubapp" or "gatex"
  std::string HubappVersion;
  std::string GatexVersion;

  std::string Encode() const;
  // "{same 1.2.3 1.2.3}", as the result line of the log shows it.
  std::string Text() const;
};

// Removes one trailing line feed, if there is one, and nothing else.
std::string TrimLineFeed(std::string_view version);

// A version part as a number: optional sign and decimal digits, clamped to
// the 64-bit range; anything else (empty, blanks, letters) is 0.
std::int64_t VersionPartNumber(std::string_view part);

// "same", "hubapp" or "gatex" for two trimmed versions; nullopt when they
// have different numbers of "."-separated parts. The last part is never
// compared.
std::optional<std::string> NewerDevice(std::string_view hubapp, std::string_view gatex);

// The router's firmware version from GET backendBase + GATEX_FW_PATH.
boost::asio::awaitable<frame::Result<std::string>> getGatexFwVersion(std::string backendBase, frame::NetClient& client,
                                                                     frame::Logger& log);

// The package's version as the reader prints it (line feed included), empty
// when it cannot be read.
boost::asio::awaitable<std::string> getHUBAPPVersion(FirmwareSettings settings, frame::Logger& log);

// GET /:device/api/v1/hbx/firmware_version. Always answers 200; the outcome
// is in error_code (0, 10060, 10061 or 10062).
frame::NamedHandler CompareFirmware(FirmwareSettings settings, frame::NetClient& client, frame::Logger& log);

}  // namespace host
