#pragma once
// One HTTP/1.x connection: reads a request's header block, checks its
// framing, parses it, runs the engine's chain over it, finishes the answer,
// drains what the handlers left of the body, and keeps the connection for
// the next request or closes it. The server runs it over TCP sockets; tests
// run it over in-memory streams, which cannot be handed over (Hijack) and
// have no socket options or peer address.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "frame/core/text.h"
#include "frame/http/client_ip.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/request_head.h"

namespace frame {

// The largest header block of a request.
inline constexpr std::size_t HEADER_LIMIT = 1 << 20;

// Body left unread by the handlers that is still drained to keep the
// connection; a larger rest closes it instead.
inline constexpr std::size_t MAX_DRAIN = 256 << 10;

template <class Stream>
class HttpConnection : public Exchange, public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // The engine outlives the server. A connection holds nothing of the
  // listener, whose acceptor belongs to another loop.
  HttpConnection(Stream stream, const Engine& engine) : stream_(std::move(stream)), engine_(engine) {}

  // Serves requests until the client goes, a request is refused, an answer
  // must close the connection, or a handler takes the connection over.
  asio::awaitable<void> Run() {
    beast::error_code ec;
    std::string peerAddress;
    if constexpr (IS_SOCKET) {
      auto peer = stream_.remote_endpoint(ec);
      if (!ec) peerAddress = peer.address().to_string();
      stream_.set_option(asio::ip::tcp::no_delay(true), ec);
      stream_.set_option(asio::socket_base::keep_alive(true), ec);
    }
    while (!hijacked_) {
      std::size_t headerEnd = 0;
      auto refusal = co_await readHeaderBlock(headerEnd);
      if (closed_) co_return;
      if (refusal) {
        co_await refuse(refusal->status, refusal->text);
        co_return;
      }
      std::string_view block(static_cast<const char*>(buf_.data().data()), headerEnd);
      auto framing = CheckFraming(block);
      if (framing) {
        co_await refuse(framing->status, framing->text);
        co_return;
      }
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(HEADER_LIMIT + 4));
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      parser_->eager(false);
      std::size_t used = 0;
      bool fieldTooLong = false;
      try {
        used = parser_->put(asio::buffer(block), ec);
      } catch (const std::length_error&) {
        // A single field beyond what the parser can index.
        fieldTooLong = true;
      }
      if (fieldTooLong || ec == http::error::header_limit) {
        co_await refuse(431, "Request Header Fields Too Large");
        co_return;
      }
      if ((ec && ec != http::error::need_more) || !parser_->is_header_done()) {
        co_await refuse(400, "Bad Request");
        co_return;
      }
      buf_.consume(used);
      auto& req = parser_->get();
      auto path = DecodedPath(req.target(), req.method() == http::verb::connect);
      if (!path) {
        co_await refuse(400, "Bad Request");
        co_return;
      }
      continueSent_ = false;
      answerStarted_ = false;
      Context ctx(*this, req.base(), std::move(*path), ClientIP(peerAddress, req.base()));
      if (engine_.Debug()) {
        ctx.SetStatusWarning([this](int from, int to) {
          engine_.DebugLine("[WARNING] Headers were already written. Wanted to override status code " +
                            std::to_string(from) + " with " + std::to_string(to));
        });
      }
      // Writes report failure as values (the context then closes the
      // connection); this catches only a fault beyond fault recovery's
      // reach, in the members before it, so that none escapes the coroutine.
      bool broken = false;
      try {
        co_await engine_.Serve(ctx);
        if (ctx.Hijacked()) co_return;
        co_await ctx.Finish();
      } catch (const std::exception&) {
        broken = true;
      }
      // A read still in flight (nothing should leave one) forbids another.
      if (broken || broken_ || ctx.MustClose() || reading_ || !(co_await drainBody())) break;
    }
    if (!hijacked_) closeStream();
  }

  asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer out, beast::error_code& ec) override {
    if (!parser_ || parser_->is_done()) co_return 0;
    // One reader at a time: a second would share the parser and the buffer.
    if (reading_) {
      ec = asio::error::already_started;
      co_return 0;
    }
    // The socket, parser and buffer in use are this connection's: it lives
    // until the read is over, whoever started it.
    auto self = this->shared_from_this();
    reading_ = true;
    struct Done {
      bool& reading;
      ~Done() { reading = false; }
    } done{reading_};
    co_return co_await readBody(out, ec);
  }

  bool BodyAwaitsGoAhead() const override {
    if (!parser_ || parser_->is_done() || continueSent_) return false;
    const auto& req = parser_->get();
    return req.version() >= 11 && EqualFold(req[http::field::expect], "100-continue");
  }

  asio::awaitable<void> WriteRaw(std::vector<asio::const_buffer> bufs, beast::error_code& ec) override {
    // After a failed interim answer nothing more goes out: the final answer
    // fails as that write did.
    if (broken_) {
      ec = broken_;
      co_return;
    }
    answerStarted_ = true;
    co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  // Only a socket can be handed over; over any other stream the connection
  // stays.
  Taken Hijack() override {
    Taken t;
    if constexpr (IS_SOCKET) {
      if (hijacked_) return t;
      hijacked_ = true;
      t.socket.emplace(std::move(stream_));
      auto data = buf_.data();
      auto dst = t.buffered.prepare(data.size());
      asio::buffer_copy(dst, data);
      t.buffered.commit(data.size());
      buf_.consume(data.size());
    }
    return t;
  }

 private:
  static constexpr bool IS_SOCKET = std::is_same_v<Stream, asio::ip::tcp::socket>;

  // Ends the connection: a socket sends its FIN first; another stream is
  // closed as Beast closes it.
  void closeStream() {
    if constexpr (IS_SOCKET) {
      beast::error_code ec;
      stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      stream_.close(ec);
    } else {
      beast::close_socket(beast::get_lowest_layer(stream_));
    }
  }

  // True when the reader was cancelled; the caller then gets
  // operation_aborted. Checked before each wait, since a cancellation that
  // came while no wait was pending is only recorded.
  static asio::awaitable<bool> cancelled(beast::error_code& ec) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) co_return false;
    ec = asio::error::operation_aborted;
    co_return true;
  }

  // The body reading itself; ReadBody makes sure only one runs. A
  // cancelled read leaves the parser whole, so the rest can still be
  // drained.
  asio::awaitable<std::size_t> readBody(asio::mutable_buffer out, beast::error_code& ec) {
    auto& req = parser_->get();
    if (BodyAwaitsGoAhead()) {
      // Once the final answer is out no interim one may follow, and without
      // the go-ahead the client need never send the body: it is not
      // awaited, and the connection closes after the answer.
      if (answerStarted_) {
        ec = asio::error::operation_not_supported;
        co_return 0;
      }
      if (co_await cancelled(ec)) co_return 0;
      continueSent_ = true;
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream_, asio::buffer(CONTINUE), asio::redirect_error(asio::use_awaitable, ec));
      // Cut off part-way, the interim answer would garble the final one.
      if (ec) {
        broken_ = ec;
        co_return 0;
      }
    }
    while (!parser_->is_done()) {
      if (co_await cancelled(ec)) co_return 0;
      req.body().data = out.data();
      req.body().size = out.size();
      req.body().more = true;
      co_await http::async_read_some(stream_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      std::size_t n = out.size() - req.body().size;
      if (ec) co_return n;
      if (n > 0) co_return n;
    }
    co_return 0;
  }

  // Reads until the blank line that ends the header block. Sets closed_ on a
  // clean end of the connection between requests.
  asio::awaitable<std::optional<Refusal>> readHeaderBlock(std::size_t& end) {
    const std::size_t limit = HEADER_LIMIT;
    std::size_t scanned = 0;
    for (;;) {
      std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
      // Empty lines before a request line are ignored.
      if (scanned == 0) {
        std::size_t skip = 0;
        while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
        if (skip) {
          buf_.consume(skip);
          continue;
        }
      }
      for (std::size_t i = scanned > 2 ? scanned - 2 : 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') {
          end = i + 2;
          co_return std::nullopt;
        }
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
          end = i + 3;
          co_return std::nullopt;
        }
      }
      scanned = data.size();
      if (data.size() > limit) co_return Refusal{431, "Request Header Fields Too Large"};
      beast::error_code ec;
      std::size_t n =
          co_await stream_.async_read_some(buf_.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
      buf_.commit(n);
      if (ec) {
        closed_ = true;
        co_return std::nullopt;
      }
    }
  }

  // Answers a request that no handler may see, and closes. (Plain
  // arguments: g++ 12 mishandles aggregate temporaries in co_await calls.)
  asio::awaitable<void> refuse(int code, std::string text) {
    std::string status = std::to_string(code) + " " + std::string(ReasonPhrase(code));
    std::string body = status;
    if (code == 501) body = status + ": " + text;
    std::string msg =
        "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    beast::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
    closeStream();
  }

  // Reads what the handlers left of the body so the next request can
  // follow; false when the connection must close instead.
  asio::awaitable<bool> drainBody() {
    if (!parser_ || parser_->is_done()) co_return true;
    // Nobody asked for the body and the client waits for a go-ahead: close.
    if (!continueSent_ && EqualFold(parser_->get()[http::field::expect], "100-continue")) co_return false;
    char sink[8192];
    std::size_t total = 0;
    while (!parser_->is_done()) {
      beast::error_code ec;
      std::size_t n = co_await ReadBody(asio::buffer(sink), ec);
      if (ec) co_return false;
      total += n;
      if (total > MAX_DRAIN) co_return false;
    }
    co_return true;
  }

  Stream stream_;
  const Engine& engine_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool continueSent_ = false;
  bool answerStarted_ = false;  // bytes of the final answer went out
  bool reading_ = false;
  beast::error_code broken_;  // why the connection cannot carry another answer
  bool hijacked_ = false;
  bool closed_ = false;
};

// The server's connections are built once, in http_connection.cpp.
extern template class HttpConnection<asio::ip::tcp::socket>;

}  // namespace frame
