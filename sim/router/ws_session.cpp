/*
 * Runs one accepted WebSocket as two coroutines over a shared WsConnection. After the handshake, a
 * detached writer sends scripted or status messages while the reader logs what arrives. They end
 * each other through finished_, the timer and the socket: the reader sets the flag, cancels the
 * timer and closes the socket, while the writer's stop sets the flag and closes the socket, which
 * ends the pending read.
 */
#include "ws_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>

namespace routersim {

namespace websocket = beast::websocket;

namespace {

constexpr std::chrono::seconds STATUS_INTERVAL{1};
constexpr std::size_t MESSAGE_LIMIT = 64 * 1024 * 1024;

// Shared by the reading and the writing task, which both run on the
// connection's strand; whichever ends first stops the other.
class WsConnection {
 public:
  WsConnection(Stream stream, std::optional<WsScript> script, std::uint64_t logId, SimContext& context)
      : ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        script_(std::move(script)),
        logId_(logId),
        context_(context) {}

  static net::awaitable<void> Run(std::shared_ptr<WsConnection> self,
                                  beast::http::request<beast::http::empty_body> handshake) {
    self->ws_.read_message_max(MESSAGE_LIMIT);
    // Set before the accept, since the decorator edits the handshake response.
    self->ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "router-sim"); }));
    auto [ec] = co_await self->ws_.async_accept(handshake, USE_TUPLE);
    if (ec) co_return;
    // Started only after a successful accept; the copied shared_ptr keeps the connection alive if
    // the writer outlasts the reader.
    net::co_spawn(self->ws_.get_executor(), writeLoop(self), net::detached);
    co_await readLoop(self);
  }

 private:
  static net::awaitable<void> readLoop(std::shared_ptr<WsConnection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      // A read must stay pending even when no messages are expected, because Beast answers pings
      // and close frames within it.
      auto [ec, n] = co_await self->ws_.async_read(buffer, USE_TUPLE);
      if (ec) break;
      self->context_.log.AddWsMessage(self->logId_,
                                      WsMessage{!self->ws_.got_text(), beast::buffers_to_string(buffer.data())});
      // async_read appends, so without this the next message would be logged with this one in
      // front.
      buffer.consume(buffer.size());
    }
    self->finished_ = true;
    // Wakes a writer waiting in pause, which would otherwise sleep out its interval.
    self->timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  }

  static net::awaitable<void> writeLoop(std::shared_ptr<WsConnection> self) {
    if (self->script_)
      co_await self->sendScripted();
    else
      co_await self->sendStatus();
  }

  net::awaitable<bool> pause(std::chrono::milliseconds duration) {
    timer_.expires_after(duration);
    auto [ec] = co_await timer_.async_wait(USE_TUPLE);
    // The flag covers a timer that expired just before the cancel, whose wait completes without an
    // error.
    co_return !ec && !finished_;
  }

  net::awaitable<void> sendStatus() {
    for (std::uint64_t seq = 1; !finished_; ++seq) {
      std::string message = context_.api.StatusMessage(seq);
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(net::buffer(message), USE_TUPLE);
      if (ec || !co_await pause(STATUS_INTERVAL)) break;
    }
    stop();
  }

  net::awaitable<void> sendScripted() {
    const WsScript& s = *script_;
    const bool closing = s.closeCode || s.closeAfter;
    // With three messages, closeAfter 2 sends two, and closeAfter 5 sends three.
    const std::size_t count = std::min(s.messages.size(), s.closeAfter.value_or(s.messages.size()));
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && !co_await pause(s.interval)) co_return;
      if (finished_) co_return;
      ws_.binary(s.binary);
      auto [ec, n] = co_await ws_.async_write(net::buffer(s.messages[i]), USE_TUPLE);
      if (ec) {
        stop();
        co_return;
      }
    }
    // Without closeCode or closeAfter the writer just ends here and the reader keeps the
    // connection open.
    if (closing && !finished_) {
      // The reading task sees the caller's close reply and ends the connection.
      auto [ec] =
          co_await ws_.async_close(websocket::close_reason(s.closeCode.value_or(std::uint16_t{1000})), USE_TUPLE);
      if (ec) stop();
    }
  }

  void stop() {
    finished_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<Stream> ws_;
  net::steady_timer timer_;
  std::optional<WsScript> script_;
  std::uint64_t logId_;
  SimContext& context_;
  bool finished_ = false;
};

}  // namespace

net::awaitable<void> RunWsSession(Stream stream, beast::http::request<beast::http::empty_body> handshake,
                                  std::optional<WsScript> script, std::uint64_t logId, SimContext& context) {
  auto connection = std::make_shared<WsConnection>(std::move(stream), std::move(script), logId, context);
  co_await WsConnection::Run(connection, std::move(handshake));
}

}  // namespace routersim
