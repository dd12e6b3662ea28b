#pragma once

#include <boost/asio/awaitable.hpp>

#include "net.h"
#include "sim_context.h"

namespace routersim {

// Serves one connection: HTTP/1.1 requests with keep-alive until the caller
// leaves, or a WebSocket once a request asks for the upgrade. Bodies stream in
// both directions, so their size is bounded by nothing but time.
net::awaitable<void> RunHttpSession(Stream stream, SimContext& context);

}  // namespace routersim
