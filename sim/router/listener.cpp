/*
 * Opens listening sockets for TCP and Unix-domain endpoints and turns each accepted connection
 * into an HTTP session. RunListener gives the socket its own strand, wraps it in a Stream and
 * spawns RunHttpSession there, then accepts again without waiting for it. An exception that ends a
 * session goes to reportFailure, so the listener carries on.
 */
#include "listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/un.h>

#include <cstring>
#include <exception>
#include <iostream>

#include "http_session.h"

namespace routersim {

namespace {

// Runs at the end of a session; the pointer is null when it ended normally.
void reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "router-sim: session failed: " << e.what() << std::endl;
  }
}

}  // namespace

Acceptor OpenAcceptor(net::any_io_executor executor, const Protocol::endpoint& endpoint) {
  Acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  // Lets a restart bind the port while old connections linger in TIME_WAIT. It must be set before
  // bind to count.
  if (endpoint.protocol().family() != AF_UNIX) acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  return acceptor;
}

std::string Describe(const Protocol::endpoint& endpoint) {
  if (endpoint.protocol().family() != AF_INET && endpoint.protocol().family() != AF_INET6)
    return "unix:" + std::string(reinterpret_cast<const sockaddr_un*>(endpoint.data())->sun_path);
  net::ip::tcp::endpoint ip;
  // The generic endpoint holds the raw socket address, so its bytes are copied into a TCP
  // endpoint, which can then read out address and port.
  std::memcpy(ip.data(), endpoint.data(), endpoint.size());
  ip.resize(endpoint.size());
  std::string host = ip.address().to_string();
  if (ip.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ip.port());
}

net::awaitable<void> RunListener(Acceptor acceptor, SimContext& context) {
  for (;;) {
    // The strand keeps a session's handlers from running at the same time on two threads.
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), USE_TUPLE);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Mostly out of descriptors: wait for sessions to end instead of spinning.
      std::cerr << "router-sim: accept failed: " << ec.message() << std::endl;
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(USE_TUPLE);
      continue;
    }
    Stream stream(std::move(socket));
    // Fetched before the stream is moved into the session in the next call.
    auto executor = stream.get_executor();
    net::co_spawn(executor, RunHttpSession(std::move(stream), context), reportFailure);
  }
}

}  // namespace routersim
