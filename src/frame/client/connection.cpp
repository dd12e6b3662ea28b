/*
 * Drives one outbound socket, plain or under TLS, from name lookup to close. Connect runs the TCP
 * step through ConnectTcp and then, for TLS, the handshake, each under its own expiry on the
 * stream; the awaits yield tuples, so network failures come back as text or error codes. The base
 * class keeps the open flag, the idle callback and a generation counter, while the subclass starts
 * and cancels the actual wait. Watch, Unwatch and Close all move the counter, which is how a late
 * completion is told from the current one.
 */
#include "frame/client/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

namespace frame::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  error_code ec;
  if (period.count() <= 0) return;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string timeoutText(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + " timeout after " + std::to_string(limit.count()) + " ms";
}

}  // namespace

asio::awaitable<Error> ConnectTcp(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                  const ConnectLimits& limits) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(stream.get_executor());
    auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), tupled);
    if (rec) co_return "lookup " + host + ": " + rec.message();
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  // The clock starts after the lookup, so resolving does not count. All endpoints share the one
  // limit: three addresses under 5000 ms get 5000 ms together, not each.
  if (limits.connect.count() > 0) stream.expires_after(limits.connect);
  auto [cec, where] = co_await stream.async_connect(endpoints, tupled);
  // An expiry left set would go on to apply to later operations through the stream, such as a
  // handshake that has no limit of its own.
  stream.expires_never();
  if (cec == beast::error::timeout) co_return timeoutText("connect", limits.connect);
  if (cec) co_return "connect: " + cec.message();
  stream.socket().set_option(tcp::no_delay(true), ec);
  setKeepAlive(stream.socket(), limits.keepAlive);
  co_return std::nullopt;
}

Connection::~Connection() = default;

// The first call does the work and later ones return at once. The generation moves and the
// callback goes before shut(), so the completion that shut() provokes finds itself outdated and
// calls nothing.
void Connection::Close() {
  if (!open_) return;
  open_ = false;
  ++watchGeneration_;
  onReadable_ = nullptr;
  shut();
}

void Connection::Watch(std::function<void()> onReadable) {
  onReadable_ = std::move(onReadable);
  const unsigned generation = ++watchGeneration_;
  // The handler holds a reference to the connection, which therefore lives at least until the wait
  // completes or is cancelled.
  awaitReadable([self = shared_from_this(), generation](error_code) {
    // On a new connection Watch makes generation 1 and Unwatch makes it 2; the cancelled wait then
    // completes carrying 1 and stops here.
    if (generation != self->watchGeneration_) return;
    ++self->watchGeneration_;
    // Moved out before it runs, so the callback may itself call Watch or Close without destroying
    // the function being executed.
    auto then = std::move(self->onReadable_);
    self->onReadable_ = nullptr;
    if (then) then();
  });
}

void Connection::Unwatch() {
  ++watchGeneration_;
  onReadable_ = nullptr;
  stopWatching();
}

// Exactly one of the two streams is made, and the other methods tell the kinds apart by testing
// tls_ alone.
TcpConnection::TcpConnection(asio::any_io_executor ex, asio::ssl::context* tls) {
  if (tls)
    tls_.emplace(ex, *tls);
  else
    plain_.emplace(ex);
}

TcpConnection::~TcpConnection() = default;

std::shared_ptr<Connection> MakeTcpConnection(const asio::any_io_executor& ex, asio::ssl::context* tls) {
  return std::make_shared<TcpConnection>(ex, tls);
}

beast::tcp_stream& TcpConnection::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

asio::awaitable<Error> TcpConnection::Connect(const Origin& origin, const ConnectLimits& limits) {
  const std::string where = "dial tcp " + origin.hostHeader + ": ";
  if (auto err = co_await ConnectTcp(tcp(), origin.host, origin.port, limits)) co_return where + *err;
  // Close may have run while the connect was awaited, so the flag is read again before a handshake
  // starts.
  if (!IsOpen()) co_return where + "closed";
  if (!tls_) co_return std::nullopt;
  error_code ec;
  asio::ip::make_address(origin.host, ec);
  if (ec) {  // names go in SNI and, when checked, the certificate; addresses do not
    SSL_set_tlsext_host_name(tls_->native_handle(), origin.host.c_str());
    tls_->set_verify_callback(asio::ssl::host_name_verification(origin.host));
  }
  if (limits.tlsHandshake.count() > 0) tcp().expires_after(limits.tlsHandshake);
  auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, tupled);
  tcp().expires_never();
  if (hec == beast::error::timeout)
    co_return "net/http: TLS handshake timeout after " + std::to_string(limits.tlsHandshake.count()) + " ms";
  if (hec) co_return "tls: " + hec.message();
  co_return std::nullopt;
}

asio::awaitable<std::pair<error_code, std::size_t>> TcpConnection::ReadSome(asio::mutable_buffer b) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(b, tupled);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await plain_->socket().async_read_some(b, tupled);
  co_return std::pair{ec, n};
}

// async_write returns only when all buffers are written or an error occurs, so the byte count adds
// nothing. The memory behind the buffers must stay valid until then.
asio::awaitable<error_code> TcpConnection::Write(const std::vector<asio::const_buffer>& buffers) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, buffers, tupled);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(plain_->socket(), buffers, tupled);
  co_return ec;
}

void TcpConnection::shut() {
  error_code ec;
  tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp().socket().close(ec);
}

void TcpConnection::awaitReadable(std::function<void(error_code)> then) {
  // A TLS connection's bytes are records, not to be taken one by one.
  if (tls_)
    tcp().socket().async_wait(tcp::socket::wait_read, std::move(then));
  else
    tcp().socket().async_read_some(asio::buffer(watchByte_),
                                   [then = std::move(then)](error_code ec, std::size_t) { then(ec); });
}

// cancel() ends every pending operation on the socket, not the watch alone, so no other read or
// write may be in flight.
void TcpConnection::stopWatching() {
  error_code ec;
  tcp().socket().cancel(ec);
}

}  // namespace frame::client
