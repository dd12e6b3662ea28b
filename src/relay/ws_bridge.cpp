#include "relay/ws_bridge.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "frame/client/connection.h"
#include "frame/core/masking.h"
#include "frame/core/result.h"
#include "frame/core/text.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_awaitable = asio::use_awaitable;

// Bound on a closing handshake, so that a peer that never answers the close
// cannot keep a finished bridge alive.
constexpr std::chrono::seconds CLOSE_LIMIT{5};

// Sec-WebSocket-Accept for a caller's key: the base64 text of the SHA-1 of
// the key and the protocol's fixed GUID (RFC 6455, 4.2.2).
std::string acceptKey(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += GUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return std::string();
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// The caller's socket once the 101 answer has gone out by hand. The WebSocket
// stream must still run its own server handshake to reach the open state,
// and the answer it would write carries headers of its own; while writes are
// dropped, that answer goes nowhere.
class UpgradedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit UpgradedSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  void DropWrites(bool on) { dropWrites_ = on; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!dropWrites_) {
            socket_.async_write_some(bufs, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_size(bufs);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  bool dropWrites_ = false;
};

tcp::socket& rawSocket(tcp::socket& s) { return s; }
tcp::socket& rawSocket(beast::tcp_stream& s) { return s.socket(); }

// The layer right under each side's WebSocket stream. The stream ends a
// connection (a close answered or sent, a message over the limit, a protocol
// fault) with a teardown that waits for the peer to end TCP, without any time
// limit once the stream is open, and a peer may never do so. This layer
// bounds that wait and tells the bridge the moment the teardown begins.
template <class NextLayer>
class Link {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  template <class Arg>
  explicit Link(Arg&& arg) : next_(std::forward<Arg>(arg)), deadline_(next_.get_executor()) {}
  ~Link() { *alive_ = false; }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }

  // Called once, when the first teardown begins.
  std::function<void()> onTeardown;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  tcp::socket& Socket() { return rawSocket(beast::get_lowest_layer(next_)); }

  void TeardownBegins() {
    if (!deadlineSet_) {
      deadlineSet_ = true;
      deadline_.expires_after(CLOSE_LIMIT);
      // A wait that expired just before the stream went is still delivered,
      // without an error; the flag tells it the socket is gone.
      deadline_.async_wait([&socket = Socket(), alive = alive_](beast::error_code ec) {
        if (!ec && *alive) socket.close(ec);
      });
    }
    if (onTeardown) std::exchange(onTeardown, nullptr)();
  }

 private:
  NextLayer next_;
  asio::steady_timer deadline_;
  bool deadlineSet_ = false;
  // Read and cleared on the stream's loop only, like the socket itself.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The WebSocket stream finds this by argument-dependent lookup.
template <class NextLayer, class Handler>
void async_teardown(beast::role_type role, Link<NextLayer>& link, Handler&& handler) {
  link.TeardownBegins();
  websocket::async_teardown(role, link.Socket(), std::forward<Handler>(handler));
}

using BackendStream = websocket::stream<Link<beast::tcp_stream>>;
using CallerStream = websocket::stream<Link<UpgradedSocket>>;

// True when any field of that name holds the token in its comma-separated
// list, compared without regard to case.
bool hasToken(const http::request_header<>& req, http::field name, std::string_view token) {
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    std::string_view list = it->value();
    for (;;) {
      auto comma = list.find(',');
      if (frame::EqualFold(frame::Trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

struct Refusal {
  int status;
  std::string reason;
};

// The caller's handshake checks, in the order that decides which failure
// answer a request with several faults receives. Every origin is admitted.
std::optional<Refusal> checkUpgrade(const http::request_header<>& req) {
  if (!hasToken(req, http::field::connection, "upgrade"))
    return Refusal{400, "websocket upgrade: the Connection header lacks the token upgrade"};
  if (!hasToken(req, http::field::upgrade, "websocket"))
    return Refusal{400, "websocket upgrade: the Upgrade header lacks the token websocket"};
  if (req.method_string() != "GET") return Refusal{405, "websocket upgrade: the method is not GET"};
  if (!hasToken(req, http::field::sec_websocket_version, "13"))
    return Refusal{400, "websocket upgrade: the Sec-Websocket-Version header lacks the token 13"};
  if (frame::Trim(req[http::field::sec_websocket_key]).empty())
    return Refusal{400, "websocket upgrade: the Sec-WebSocket-Key header is missing or blank"};
  return std::nullopt;
}

asio::awaitable<void> refuseUpgrade(frame::Context& ctx, int status) {
  auto& h = ctx.ResponseHeaders();
  h.set("Sec-Websocket-Version", "13");
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  const std::string body = std::string(frame::ReasonPhrase(status)) + "\n";
  co_await ctx.Send(status, body);
}

// One bridge: the backend connection, the caller's connection and the three
// tasks over them, all on the caller connection's loop (one thread), so that
// the latest message and the ending state need no lock.
class Session {
 public:
  Session(asio::any_io_executor ex, frame::Logger& log, std::chrono::milliseconds resendInterval,
          std::size_t messageMax)
      : backend_(ex), timer_(ex), log_(log), resendInterval_(resendInterval), messageMax_(messageMax) {}

  // Opens the backend connection; connecting and the opening handshake share
  // one time limit. The address in a failure text has its query masked.
  asio::awaitable<frame::Error> Dial(const std::string& base, const std::string& urlText,
                                     std::chrono::milliseconds limit) {
    const std::string shown = "dial " + frame::MaskUri(base + urlText) + ": ";
    auto url = boost::urls::parse_uri(base);
    if (!url || url->scheme() != "ws" || !url->has_authority() || url->encoded_host().empty() ||
        !url->encoded_path().empty() || url->has_query())
      co_return shown + "malformed ws URL";
    std::string target = urlText;
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    if (target.front() != '/') co_return shown + "malformed ws URL";
    const std::string host(url->encoded_host());
    const std::string port = url->has_port() ? std::string(url->port()) : "80";

    std::uint16_t portNumber = 0;
    if (auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        perr != std::errc() || end != port.data() + port.size())
      co_return shown + "malformed ws URL";

    beast::error_code ec;
    auto& transport = beast::get_lowest_layer(backend_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (auto err = co_await frame::client::ConnectTcp(transport, host, portNumber, {limit, {}, {}}))
      co_return shown + *err;
    transport.expires_at(deadline);
    co_await backend_.async_handshake(std::string(url->encoded_host_and_port()), target,
                                      asio::redirect_error(use_awaitable, ec));
    if (ec) co_return shown + ec.message();
    transport.expires_never();
    configure(backend_);
    co_return std::nullopt;
  }

  // Sends the 101 answer with exactly the three handshake headers and brings
  // the caller's stream into the open state. The answer is written here, and
  // the stream's own accept runs with its writes dropped: Beast's accept adds
  // a Server field and refuses requests that the 101 must still answer.
  asio::awaitable<frame::Error> Accept(tcp::socket socket, std::string_view key) {
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        acceptKey(key) + "\r\n\r\n";
    caller_.emplace(std::move(socket));
    auto& upgraded = caller_->next_layer().next_layer();
    beast::error_code ec;
    co_await asio::async_write(upgraded.next_layer(), asio::buffer(answer), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return "websocket upgrade: " + ec.message();

    // A request the stream accepts as it stands; its own answer is dropped.
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "caller");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
    upgraded.DropWrites(true);
    co_await caller_->async_accept(req, asio::redirect_error(use_awaitable, ec));
    upgraded.DropWrites(false);
    if (ec) co_return "websocket upgrade: " + ec.message();
    configure(*caller_);
    caller_->text(true);
    co_return std::nullopt;
  }

  static void Start(const std::shared_ptr<Session>& self) {
    // The caller's stream is closing: its close was answered, or it broke a
    // rule (a message over the limit, a protocol fault) and was sent a close.
    // Its teardown may wait for the caller; the bridge ends now.
    self->caller_->next_layer().onTeardown = [s = self.get()] {
      s->callerClosing_ = true;
      s->end(std::nullopt);
    };
    auto ex = self->caller_->get_executor();
    asio::co_spawn(ex, reader(self), asio::detached);
    asio::co_spawn(ex, writer(self), asio::detached);
    asio::co_spawn(ex, callerWatch(self), asio::detached);
  }

  // Closes the backend connection cleanly without holding up the request.
  static void CloseBackend(const std::shared_ptr<Session>& self) {
    asio::co_spawn(self->backend_.get_executor(), closeBackend(self), asio::detached);
  }

 private:
  template <class Stream>
  void configure(Stream& ws) {
    ws.read_message_max(messageMax_);
    websocket::stream_base::timeout t;
    t.handshake_timeout = CLOSE_LIMIT;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
  }

  static asio::awaitable<void> closeBackend(std::shared_ptr<Session> self) {
    beast::error_code ec;
    co_await self->backend_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    self->backend_.next_layer().Socket().close(ec);
  }

  // Marks the bridge as ending and wakes the writer, which does the closing.
  // toCaller: the close frame owed to the caller; none when the caller left.
  void end(std::optional<websocket::close_reason> toCaller) {
    if (ending_) return;
    ending_ = true;
    closeToCaller_ = std::move(toCaller);
    timer_.cancel();
  }

  // Keeps the latest backend message; ends the bridge with the backend.
  static asio::awaitable<void> reader(std::shared_ptr<Session> self) {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      co_await self->backend_.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        self->log_.Info("read: " + ec.message());
        self->log_.Error("WS: Reader: ws channel would be closed");
        beast::error_code ignored;
        self->backend_.next_layer().Socket().close(ignored);
        if (ec == websocket::error::closed)
          self->end(self->backend_.reason());
        else if (ec == websocket::error::message_too_big)
          self->end(websocket::close_reason(websocket::close_code::too_big));
        else
          self->end(websocket::close_reason(websocket::close_code::internal_error));
        co_return;
      }
      self->latest_ = beast::buffers_to_string(buf.data());
      // The message is a piece of its own, so that the logger cuts it alone.
      self->log_.Info("ws receive: ", std::string_view(*self->latest_));
    }
  }

  // The only writer of the caller's connection: the latest message at its
  // start and after every pause, then the closing of both connections.
  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    beast::error_code sendError;
    while (!self->ending_) {
      if (self->latest_) {
        // The reader may replace the message while the send is under way.
        const std::string copy = *self->latest_;
        co_await self->caller_->async_write(asio::buffer(copy), asio::redirect_error(use_awaitable, sendError));
        if (sendError) break;
      }
      if (self->ending_) break;
      self->timer_.expires_after(self->resendInterval_);
      beast::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    beast::error_code ec;
    auto& callerSocket = self->caller_->next_layer().Socket();
    if (sendError) {
      self->log_.Error("WS: Writer error in WriteMessage " + sendError.message());
      self->log_.Error("WS: Writer: ws channel would be closed");
      self->end(std::nullopt);
      callerSocket.close(ec);
    }
    if (self->closeToCaller_) {
      // The backend has ended; unless the caller is already closing, it is
      // owed a close frame.
      if (!self->callerClosing_)
        co_await self->caller_->async_close(*self->closeToCaller_, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await self->backend_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    }
    self->backend_.next_layer().Socket().close(ec);
    // A caller that is closing is left to its stream's teardown, which ends
    // its connection after the caller did or after the closing bound.
    if (!self->callerClosing_) callerSocket.close(ec);
  }

  // Reads the caller's side only to notice it leaving: data is dropped,
  // pings and a close are answered inside the read.
  static asio::awaitable<void> callerWatch(std::shared_ptr<Session> self) {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      co_await self->caller_->async_read_some(buf, 4096, asio::redirect_error(use_awaitable, ec));
      buf.clear();
      if (ec) break;
    }
    beast::error_code ec;
    self->caller_->next_layer().Socket().close(ec);
    self->callerClosing_ = true;
    self->end(std::nullopt);
  }

  BackendStream backend_;
  std::optional<CallerStream> caller_;
  asio::steady_timer timer_;
  frame::Logger& log_;
  std::chrono::milliseconds resendInterval_;
  std::size_t messageMax_;
  std::optional<std::string> latest_;
  bool ending_ = false;
  bool callerClosing_ = false;
  std::optional<websocket::close_reason> closeToCaller_;
};

}  // namespace

struct WsBridge::Impl {
  boost::asio::io_context& ioc;
  WsBridgeOptions options;
  frame::Logger& log;
};

WsBridge::WsBridge(boost::asio::io_context& ioc, WsBridgeOptions options, frame::Logger& log)
    : impl_(std::make_unique<Impl>(Impl{ioc, std::move(options), log})) {}

WsBridge::~WsBridge() = default;

boost::asio::awaitable<void> WsBridge::Bridge(frame::Context& ctx, std::string urlText) {
  auto& log = impl_->log;
  const auto& options = impl_->options;
  log.Info("websocket");
  // The caller's request is checked before the backend is dialled, so that a
  // request that cannot become a WebSocket costs the backend nothing.
  const auto& req = ctx.Request();
  if (auto refusal = checkUpgrade(req)) {
    log.Error(refusal->reason);
    co_await refuseUpgrade(ctx, refusal->status);
    co_return;
  }
  auto session = std::make_shared<Session>(ctx.Executor(), log, options.resendInterval, options.messageMax);
  if (auto err = co_await session->Dial(options.backendWsBase, urlText, options.dialTimeout)) {
    // Nothing written: the listener's default answer follows.
    log.Error(*err);
    co_return;
  }

  const std::string key(frame::Trim(req[http::field::sec_websocket_key]));
  auto taken = ctx.Hijack();
  if (!taken.socket) {
    log.Error("websocket upgrade: the connection cannot be taken over");
    Session::CloseBackend(session);
    co_await refuseUpgrade(ctx, 500);
    co_return;
  }
  if (taken.buffered.size() > 0) {
    // Frames ahead of our answer: the caller does not follow the handshake.
    log.Error("websocket upgrade: the caller sent data before the handshake was complete");
    beast::error_code ec;
    taken.socket->close(ec);
    Session::CloseBackend(session);
    co_return;
  }
  if (auto err = co_await session->Accept(std::move(*taken.socket), key)) {
    log.Error(*err);
    Session::CloseBackend(session);
    co_return;
  }
  Session::Start(session);
}

}  // namespace relay
