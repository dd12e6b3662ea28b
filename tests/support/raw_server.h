#pragma once
// A TCP server on 127.0.0.1 with an ephemeral port, run by a thread of its
// own, that hands every accepted connection to a coroutine the test writes:
// for backends that answer early, stall, cut off, or must show the raw bytes
// they were sent. Helpers read a request head and a chunked body by hand, and
// make the sessions of backends that answer with fixed bytes or without end.

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "support/listener.h"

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

  explicit RawServer(Session session) : session_(std::move(session)) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }
  int Connections() const { return listener_.Connections(); }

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

  // (Named awaitables: g++ 12 mishandles temporaries inside co_await.)
  asio::awaitable<void> serve(tcp::socket socket) {
    Peer peer{std::move(socket), {}};
    auto session = session_(*this, peer);
    co_await std::move(session);
  }

  Session session_;
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
  Listener listener_{[this](tcp::socket s) { return serve(std::move(s)); }};
};

// An answer's head: status text ("200 OK") and header lines, each ending in CRLF.
inline std::string Head(const std::string& status, const std::string& fields) {
  return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}
inline std::string Length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Chunked coding of `body` in pieces of 16 KiB, last chunk included.
inline std::string Chunked(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    auto piece = body.substr(at, 16384);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Writes all of `bytes`; false once the peer is gone.
inline asio::awaitable<bool> WriteAll(RawServer::Peer& p, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(p.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Answers every request with `answer` as it stands and notes its request
// line; cut: closes after the first, as a backend that dies part-way.
inline RawServer::Session Serve(std::string answer, bool cut = false) {
  return [answer, cut](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await RawServer::ReadHead(p);
      if (head.empty()) co_return;
      server.Note(RawServer::RequestLine(head));
      if (!co_await WriteAll(p, answer) || cut) co_return;
    }
  };
}

// Answers with `head` and then body bytes without end (chunked or until
// close) for as long as the client takes them; notes "closed" when it hangs up.
inline RawServer::Session Endless(std::string head, bool chunked) {
  return [head, chunked](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    std::string request = co_await RawServer::ReadHead(p);
    if (request.empty()) co_return;
    const std::string piece(65536, 'e');
    const std::string out = chunked ? "10000\r\n" + piece + "\r\n" : piece;
    bool open = co_await WriteAll(p, head);
    while (open) open = co_await WriteAll(p, out);
    server.Note("closed");
  };
}

}  // namespace testsupport
