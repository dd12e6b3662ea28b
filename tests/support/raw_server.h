#pragma once
// A TCP server on 127.0.0.1 with an ephemeral port, run by a thread of its
// own, that hands every accepted connection to a coroutine the test writes:
// for backends that answer early, stall, cut off, or must show the raw bytes
// they were sent. Helpers read a request head and a chunked body by hand.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

class RawServer {
 public:
  // One connection; `buffered` holds nothing yet and carries bytes read past
  // what the helpers returned.
  struct Peer {
    tcp::socket socket;
    std::string buffered;
  };
  using Session = std::function<asio::awaitable<void>(RawServer&, Peer&)>;

  explicit RawServer(Session session) : session_(std::move(session)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RawServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Connections() const { return connections_.load(); }

  // Notes kept by the sessions (a request line, "closed", ...), in order.
  void Note(std::string note) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(note));
  }
  std::vector<std::string> Notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  // Reads through the blank line that ends a request head; empty when the
  // peer closed first.
  static asio::awaitable<std::string> ReadHead(Peer& p) {
    for (;;) {
      auto end = p.buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = p.buffered.substr(0, end + 4);
        p.buffered.erase(0, end + 4);
        co_return head;
      }
      if (!co_await readMore(p)) co_return std::string();
    }
  }

  // Reads a chunked body; nullopt when the connection ends before the last
  // chunk (what a cut-off upload looks like), else the body.
  static asio::awaitable<std::optional<std::string>> ReadChunked(Peer& p) {
    std::string body;
    for (;;) {
      auto line = co_await readLine(p);
      if (!line) co_return std::nullopt;
      std::size_t size = std::stoul(*line, nullptr, 16);
      while (p.buffered.size() < size + 2)
        if (!co_await readMore(p)) co_return std::nullopt;
      body.append(p.buffered, 0, size);
      p.buffered.erase(0, size + 2);
      if (size == 0) co_return body;
    }
  }

  // Reads until the peer closes; true when it closed (rather than reset).
  static asio::awaitable<bool> UntilClosed(Peer& p) {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await p.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec == asio::error::eof;
    }
  }

  static asio::awaitable<void> Write(Peer& p, std::string_view bytes) {
    co_await asio::async_write(p.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }

  // The first line of a head.
  static std::string RequestLine(std::string_view head) { return std::string(head.substr(0, head.find("\r\n"))); }

 private:
  static asio::awaitable<bool> readMore(Peer& p) {
    char buf[16384];
    auto [ec, n] = co_await p.socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    p.buffered.append(buf, n);
    co_return !ec || n > 0;
  }
  static asio::awaitable<std::optional<std::string>> readLine(Peer& p) {
    for (;;) {
      auto end = p.buffered.find("\r\n");
      if (end != std::string::npos) {
        std::string line = p.buffered.substr(0, end);
        p.buffered.erase(0, end + 2);
        co_return line;
      }
      if (!co_await readMore(p)) co_return std::nullopt;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  // (Named awaitables: g++ 12 mishandles temporaries inside co_await.)
  asio::awaitable<void> serve(tcp::socket socket) {
    Peer peer{std::move(socket), {}};
    auto session = session_(*this, peer);
    co_await std::move(session);
  }

  Session session_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

}  // namespace testsupport
