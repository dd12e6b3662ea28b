#pragma once
// Outbound connections on one loop: connecting (IP literals parsed, names
// resolved), TCP_NODELAY and keep-alive, reads and writes, and the watch
// that an idle connection keeps: one read pending, so that a peer's close
// or stray bytes are noticed at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "frame/client/origin.h"
#include "frame/core/result.h"

namespace frame::client {

struct ConnectLimits {
  std::chrono::milliseconds connect{0};       // 0: none
  std::chrono::milliseconds tlsHandshake{0};  // 0: none
  std::chrono::seconds keepAlive{0};          // idle time and probe interval; 0: off
};

// Connects `stream` to host:port with the limit, then sets TCP_NODELAY (a
// head and a body written apart would otherwise wait 40 ms) and keep-alive.
// An IP literal is used as it stands: no resolver (and no resolver thread).
// The failure text is the reason alone.
boost::asio::awaitable<Error> ConnectTcp(boost::beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                         const ConnectLimits& limits);

// One outbound connection on one loop: what a call needs of it, reads,
// writes and closing, and the watch that an idle connection keeps in its
// pool. The stream under it is the subclass's: TCP (or TLS over TCP) in
// service, an in-memory stream in tests.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (and shakes hands, for TLS). The failure names the address
  // and the reason.
  virtual boost::asio::awaitable<Error> Connect(const Origin& origin, const ConnectLimits& limits) = 0;

  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Write(
      const std::vector<boost::asio::const_buffer>& buffers) = 0;

  // Ends every operation at once; the connection is done.
  void Close();
  bool IsOpen() const { return open_; }

  // Idle: keeps one read pending; `onReadable` runs (once) when the peer
  // closes or sends anything, which makes the connection unusable.
  void Watch(std::function<void()> onReadable);
  void Unwatch();

  // Set once the connection has carried an answer: a reused connection.
  bool reused = false;
  std::chrono::steady_clock::time_point idleSince;

 protected:
  Connection() = default;

  // Starts the watch's one pending operation, which completes when the
  // peer closes or sends anything (or it is called off).
  virtual void awaitReadable(std::function<void(boost::system::error_code)> then) = 0;
  // Calls off that operation.
  virtual void stopWatching() = 0;
  // Ends every operation and lets the stream go.
  virtual void shut() = 0;

 private:
  bool open_ = true;
  unsigned watchGeneration_ = 0;
  std::function<void()> onReadable_;
};

// A connection over TCP, or over TLS on TCP.
class TcpConnection final : public Connection {
 public:
  // tls: the context of https connections; nullptr for plain ones.
  TcpConnection(boost::asio::any_io_executor ex, boost::asio::ssl::context* tls);
  ~TcpConnection() override;

  // Connects and, for TLS, shakes hands (certificates checked as the
  // context says).
  boost::asio::awaitable<Error> Connect(const Origin& origin, const ConnectLimits& limits) override;
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<boost::system::error_code> Write(
      const std::vector<boost::asio::const_buffer>& buffers) override;

 private:
  void awaitReadable(std::function<void(boost::system::error_code)> then) override;
  void stopWatching() override;
  void shut() override;
  boost::beast::tcp_stream& tcp();

  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls_;
  std::array<char, 1> watchByte_{};
};

// The connector a client has unless it is handed one of its own.
std::shared_ptr<Connection> MakeTcpConnection(const boost::asio::any_io_executor& ex, boost::asio::ssl::context* tls);

}  // namespace frame::client
