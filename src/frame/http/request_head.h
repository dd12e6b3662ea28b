#pragma once
// Checks on a request's header block made before the parser or any handler
// sees it.

#include <optional>
#include <string>
#include <string_view>

namespace frame {

// Why a request is refused before any handler sees it.
struct Refusal {
  int status;
  std::string text;
};

// Framing rules of HTTP/1.1 servers, checked on the raw header block so that
// no request can smuggle another past us.
std::optional<Refusal> CheckFraming(std::string_view block);

// The decoded path of a request target, or nothing when the target is bad
// (a control byte, a broken escape, an escaped NUL). Origin form ("/..."),
// absolute form, "*" and, for CONNECT, authority form are accepted.
std::optional<std::string> DecodedPath(std::string_view target, bool connect);

}  // namespace frame
