#pragma once
// The client address by which a request is judged in the allow-lists and
// written in the logs and at sign-in.
//
// Only the host's own web front, on the loopback address, may speak for a
// client. Its X-Forwarded-For entries are read from the last (the one the
// front itself appended) towards the first, skipping loopback entries, so a
// caller cannot claim an address by sending the header itself. An entry, or
// X-Real-Ip, counts only when it is an IPv4 or IPv6 address: header text
// must not reach the allow-lists or the log columns as an address.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace frame {

inline constexpr std::string_view LOOPBACK = "127.0.0.1";

std::string ClientIP(std::string_view peerAddress, const boost::beast::http::fields& headers);

// A literal IPv4 or IPv6 address, without zone or port.
bool IsIPAddress(std::string_view text);

}  // namespace frame
