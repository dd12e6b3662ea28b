#pragma once
// Writing a JSON answer: Content-Type application/json unless one is set,
// no body for 1xx, 204 and 304, otherwise the encoded value as the body.

#include <string_view>

#include "frame/http/context.h"

namespace relay {

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// body is JSON text made by the writer of this system.
boost::asio::awaitable<void> WriteJSON(frame::Context& ctx, int status, std::string_view body);

}  // namespace relay
