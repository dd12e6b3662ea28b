#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>

#include "net.h"
#include "script.h"
#include "sim_context.h"

namespace routersim {

// Accepts the upgrade and runs the WebSocket until either side ends it. The
// router's default pushes a status message every second; a script sends its
// own messages instead. What the caller sends is added to the request log
// under logId; pings are answered and close frames honoured.
net::awaitable<void> RunWsSession(Stream stream, beast::http::request<beast::http::empty_body> handshake,
                                  std::optional<WsScript> script, std::uint64_t logId, SimContext& context);

}  // namespace routersim
