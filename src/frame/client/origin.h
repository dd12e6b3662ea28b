#pragma once
// Where an outbound request goes: the scheme, host and port of an http(s)
// URL and the target sent in its request line, taken from the URL as the
// caller wrote it (no dot segments removed, no bytes re-encoded, nothing
// after a "#" dropped: the backend sees the caller's target byte for byte).

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/core/result.h"

namespace frame::client {

struct Origin {
  bool tls = false;
  std::string host;        // lower case, IPv6 without brackets
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  // "scheme://host:port", the key of the origin's connections.
  std::string key;
  // The Host header: the authority without user information.
  std::string hostHeader;
};

struct Destination {
  Origin origin;
  std::string target;  // all after the authority, "/" in front when the URL has no path
};

// Fails with a reason for anything but an absolute http or https URL with
// a host, a port that fits, and no byte a request line cannot carry.
Result<Destination> ParseDestination(std::string_view url);

}  // namespace frame::client
