#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>

#include "net.h"
#include "sim_context.h"

namespace routersim {

using Acceptor = net::basic_socket_acceptor<Protocol, net::any_io_executor>;

// Accepts connections until the acceptor is closed, each served on a strand of
// its own.
net::awaitable<void> RunListener(Acceptor acceptor, SimContext& context);

}  // namespace routersim
