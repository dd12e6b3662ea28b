/*
 * Runs an HTTP or HTTPS server on coroutines. Open prepares the acceptor, Start spawns the accept
 * loop, and each accepted socket gets a session coroutine of its own. Both kinds of session share
 * serveRequests, which reads one request, passes it to the CgiHandler and writes the answer before
 * reading the next. Socket errors come back as values and end only the session they occur in. The
 * coroutines use the acceptor, handler and TLS context by reference, so these must outlive them.
 */
#include "http_listener.h"

#include <chrono>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace loginsim {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IO_TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t BODY_LIMIT = 1024 * 1024;
// Makes awaited operations return their error code in a tuple instead of throwing it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Disconnects, resets and time-outs are how a client says goodbye.
bool isExpected(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::ssl::error::stream_truncated;
}

// Reads requests and writes answers until the client closes or stops
// keeping the connection alive.
template <class Stream>
asio::awaitable<beast::error_code> serveRequests(Stream& stream, CgiHandler& handler, const std::string& scheme,
                                                 const std::string& peer) {
  // Lives outside the loop because a read may already have taken in the start of the next request;
  // those bytes must survive until the next round.
  beast::flat_buffer buffer;
  while (true) {
    // Sets one deadline for the whole request: waiting for it, its header and its body together
    // get 30 seconds.
    beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    // A body above 1 MiB makes the read fail, which ends the session without an answer.
    parser.body_limit(BODY_LIMIT);
    // The header is read on its own so that the Expect field can be answered before the body is
    // awaited.
    auto [headErr, headBytes] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    if (headErr) co_return headErr;
    // Clients that ask first would otherwise stall before sending the body.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      auto [contErr, contBytes] = co_await http::async_write(stream, proceed, use_nothrow);
      if (contErr) co_return contErr;
    }
    // Continues with the same parser and buffer, so only the rest of the message is read.
    auto [readErr, readBytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (readErr) co_return readErr;

    HttpRequest request = parser.release();
    // No I/O time-out while the handler may hold the answer back on purpose.
    beast::get_lowest_layer(stream).expires_never();
    // Handle takes the request by reference and may suspend; the request stays alive in this
    // coroutine's frame meanwhile.
    HttpResponse response = co_await handler.Handle(request, scheme, peer);

    beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
    const bool keepAlive = response.keep_alive();
    auto [writeErr, writeBytes] = co_await http::async_write(stream, response, use_nothrow);
    if (writeErr) co_return writeErr;
    // Returns a success code, so the caller closes the connection without logging anything.
    if (!keepAlive) co_return beast::error_code{};
  }
}

asio::awaitable<void> servePlain(tcp::socket socket, CgiHandler& handler) {
  beast::error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  beast::tcp_stream stream(std::move(socket));

  const auto ec = co_await serveRequests(stream, handler, "http", peer);
  if (ec && !isExpected(ec)) std::cerr << "http session " << peer << ": " << ec.message() << std::endl;
  // Tells the client that no more data follows; the socket itself closes when stream is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serveTls(tcp::socket socket, CgiHandler& handler, asio::ssl::context& tls) {
  beast::error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);

  // Limits the handshake too, so a client that connects and stays silent does not hold the session
  // open.
  beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
  auto [hsErr] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (hsErr) {
    // Probes and clients that reject the self-signed certificate end here.
    std::cerr << "https handshake " << peer << ": " << hsErr.message() << std::endl;
    co_return;
  }
  const auto ec = co_await serveRequests(stream, handler, "https", peer);
  if (ec && !isExpected(ec)) std::cerr << "https session " << peer << ": " << ec.message() << std::endl;

  beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
  // Sends the TLS closing message. The result is dropped because the client may already have gone.
  co_await stream.async_shutdown(use_nothrow);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, CgiHandler& handler, asio::ssl::context* tls) {
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    // Closing the acceptor cancels the pending accept with this code, which is how Close ends the
    // loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::cerr << "accept: " << ec.message() << std::endl;
      continue;
    }
    auto executor = acceptor.get_executor();
    // An exception would only come from the handler itself; it ends that
    // connection and nothing else.
    auto report = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "session failed: " << ex.what() << std::endl;
      }
    };
    if (tls != nullptr) {
      // The socket moves into the session's frame, and the loop goes on to the next accept without
      // waiting for the session to finish.
      asio::co_spawn(executor, serveTls(std::move(socket), handler, *tls), report);
    } else {
      asio::co_spawn(executor, servePlain(std::move(socket), handler), report);
    }
  }
}

}  // namespace

HttpListener::HttpListener(asio::io_context& io, CgiHandler& handler, asio::ssl::context* tls)
    : io_(io), handler_(handler), tls_(tls), acceptor_(io) {}

std::string HttpListener::Open(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. The address
  // option has to be set before bind to have an effect on it.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Scheme() + " listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
           ec.message();
  }
  return {};
}

tcp::endpoint HttpListener::LocalEndpoint() const {
  beast::error_code ec;
  // On failure this yields a default endpoint with port 0 instead of throwing.
  return acceptor_.local_endpoint(ec);
}

// Call it after Open has succeeded; with an acceptor that was never opened the loop ends at once.
void HttpListener::Start() { asio::co_spawn(io_, acceptLoop(acceptor_, handler_, tls_), asio::detached); }

// Stops new connections only; sessions already running go on until they end by themselves.
void HttpListener::Close() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace loginsim
