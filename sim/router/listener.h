#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>

#include <string>

#include "net.h"
#include "sim_context.h"

namespace routersim {

using Acceptor = net::basic_socket_acceptor<Protocol, net::any_io_executor>;

// Binds and listens; throws on failure, which only start-up code calls for.
Acceptor OpenAcceptor(net::any_io_executor executor, const Protocol::endpoint& endpoint);

// "127.0.0.1:8080", "[::1]:8080" or "unix:/path", as printed at start.
std::string Describe(const Protocol::endpoint& endpoint);

// Accepts connections until the acceptor is closed, each served on a strand of
// its own.
net::awaitable<void> RunListener(Acceptor acceptor, SimContext& context);

}  // namespace routersim
