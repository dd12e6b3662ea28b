#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cgi_handler.h"

namespace loginsim {

/// Accepts connections on one address and serves each on a coroutine of its
/// own, over plain TCP or, when given a TLS context, over TLS.
class HttpListener {
 public:
  /// tls may be null for plain HTTP; it must outlive the listener.
  HttpListener(boost::asio::io_context& io, CgiHandler& handler, boost::asio::ssl::context* tls);

  /// Binds and listens; returns an error text or empty.
  std::string Open(const boost::asio::ip::tcp::endpoint& endpoint);

  /// The bound address (the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  std::string Scheme() const { return tls_ != nullptr ? "https" : "http"; }

  /// Starts the accept loop on the io_context.
  void Start();

  void Close();

 private:
  boost::asio::io_context& io_;
  CgiHandler& handler_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace loginsim
