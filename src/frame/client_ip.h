#pragma once
// The client address by which a request is judged in the allow-lists and
// written in the logs and at sign-in.
//
// Only the host's own web front, on the loopback address, may speak for a
// client. Its X-Forwarded-For entries are read from the last (the one the
// front itself appended) towards the first, skipping loopback entries, so a
// caller cannot claim an address by sending the header itself.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace frame {

inline constexpr std::string_view LOOPBACK = "127.0.0.1";

std::string ClientIP(std::string_view peerAddress, const boost::beast::http::fields& headers);

}  // namespace frame
