#pragma once
// A keep-alive HTTP/1.1 server on 127.0.0.1 with an ephemeral port, run by a
// thread of its own, for tests of outbound clients. Each request is answered
// by a handler; requests are recorded as they arrive.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/listener.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// One request as the server read it.
struct Received {
  http::request<http::string_body> request;
  bool chunked = false;
};

// How the server answers one request.
struct Answer {
  http::response<http::string_body> res{http::status::ok, 11};
  // Stalling answers write these bytes (maybe none) and then keep the
  // connection open without a word until the client hangs up.
  bool stall = false;
  std::string raw;
  // Closes the connection this long after the answer, which still offers
  // to keep it open, as a server ending idle connections does.
  std::optional<std::chrono::milliseconds> closeAfter;
};

class LoopbackServer {
 public:
  using Handler = std::function<Answer(const Received&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {}

  unsigned short Port() const { return listener_.Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  int Connections() const { return listener_.Connections(); }
  // Connections accepted and not yet closed by either side.
  int OpenConnections() const { return open_.load(); }
  // Connections that opened with a TLS handshake record; they get no answer.
  int TlsHandshakes() const { return tls_.load(); }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    struct Open {
      std::atomic<int>& open;
      explicit Open(std::atomic<int>& o) : open(o) { ++open; }
      ~Open() { --open; }
    } counted{open_};
    beast::flat_buffer buffer;
    auto [ec0, n0] = co_await socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec0) co_return;
    buffer.commit(n0);
    if (static_cast<const unsigned char*>(buffer.data().data())[0] == 0x16) {
      ++tls_;
      co_return;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Received received{parser.get(), parser.chunked()};
      const bool keepAlive = received.request.keep_alive();
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        handler = handler_;
      }
      Answer answer = handler(received);
      if (answer.stall) {
        if (!answer.raw.empty())
          co_await asio::async_write(socket, asio::buffer(answer.raw), asio::as_tuple(asio::use_awaitable));
        char sink[512];
        for (;;) {
          auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
        }
      }
      answer.res.keep_alive(keepAlive);
      answer.res.prepare_payload();
      auto [wec, written] = co_await http::async_write(socket, answer.res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keepAlive) co_return;
      if (answer.closeAfter) {
        asio::steady_timer timer(socket.get_executor(), *answer.closeAfter);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  Handler handler_;
  std::atomic<int> open_{0};
  std::atomic<int> tls_{0};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  Listener listener_{[this](tcp::socket s) { return serve(std::move(s)); }};
};

}  // namespace testsupport
