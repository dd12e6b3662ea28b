/*
 * Takes an http or https URL apart by hand and builds from it the target to send and the origin to
 * reach, checking as it goes. The text is cut from the outside in: the scheme at "://", the
 * authority up to the first "/", "?" or "#", then the port from the host. The cuts are views into
 * the caller's string, what the result keeps is copied out of them, and the first rule broken ends
 * the parse with its reason.
 */
#include "frame/client/origin.h"

#include <charconv>

#include "frame/core/text.h"

namespace frame::client {

namespace {

// Bytes that would break the request line or the Host header.
bool unsendable(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<Destination> ParseDestination(std::string_view url) {
  using R = Result<Destination>;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return R::Failure("unsupported protocol scheme \"\"");
  const std::string scheme = ToLower(url.substr(0, colon));
  Destination d;
  if (scheme == "https")
    d.origin.tls = true;
  else if (scheme != "http")
    return R::Failure("unsupported protocol scheme \"" + scheme + "\"");
  std::string_view rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user information, so one inside a password does not shift the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || unsendable(authority)) return R::Failure("no host in request URL");

  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return R::Failure("invalid IPv6 host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return R::Failure("invalid port after host");
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return R::Failure("no host in request URL");
  // An IPv6 address without brackets ends up here: "::1" was cut into host ":" and port "1".
  if (authority.front() != '[' && host.find(':') != std::string_view::npos)
    return R::Failure("invalid port \":" + std::string(port) + "\" after host");
  // Stands when the port is absent or empty, as in "host:".
  unsigned value = d.origin.tls ? 443 : 80;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The digits must fill the whole port: "80x" stops early and fails, as do 0 and 65536.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      return R::Failure("invalid port \":" + std::string(port) + "\" after host");
  }
  if (!target.empty() && target.front() == '?') d.target = "/";
  d.target += target.empty() ? std::string_view("/") : target;
  if (unsendable(d.target)) return R::Failure("invalid character in request target");

  d.origin.host = ToLower(host);
  d.origin.port = static_cast<std::uint16_t>(value);
  d.origin.key = scheme + "://" + ToLower(authority.substr(0, authority.size() - (port.empty() ? 0 : port.size() + 1)));
  d.origin.key += ":" + std::to_string(value);
  d.origin.hostHeader = std::string(authority);
  return R::Success(std::move(d));
}

}  // namespace frame::client
