#pragma once
// A backend for RawServer whose every turn is scripted by the connection it
// arrives on and its place there: answer, answer in part, close (FIN) or
// reset (RST) the connection once the request is in, or write stray bytes
// while the connection is idle. Every request that arrives is noted as
// "<connection>: <request line>", so tests count what was sent and where.

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/raw_server.h"

namespace testsupport {

// What the backend does with one request.
struct Turn {
  enum class End { Keep, Close, Reset };
  Turn() = default;
  explicit Turn(std::string answer, End end = End::Keep) : answer(std::move(answer)), end(end) {}

  // Bytes written once the request is in: an answer, part of one, or none.
  std::string answer;
  // Then the connection stays, closes (FIN) or is reset (RST).
  End end = End::Keep;
  // With Keep: written while the connection is idle, this long after the
  // answer (an "HTTP/1.1 408" of a server that ends idle connections); the
  // connection then closes unless strayKeepsOpen.
  std::string stray;
  std::chrono::milliseconds strayAfter{30};
  bool strayKeepsOpen = false;
};

// connection: 0 for the first accepted, and so on; request: 0 for the
// first on that connection.
using Script = std::function<Turn(int connection, int request)>;

// The answer most turns give: 200 with a short body, kept open.
inline std::string OkAnswer(std::string_view body = "ok") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads one request, its body included (Content-Length or chunked); empty
// when the peer closed or reset first.
inline asio::awaitable<std::string> ReadRequest(RawServer::Peer& p) {
  std::string head = co_await RawServer::ReadHead(p);
  if (head.empty()) co_return head;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto body = co_await RawServer::ReadChunked(p);
    co_return body ? head + *body : std::string();
  }
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) co_return head;
  const std::size_t length = std::stoul(head.substr(at + 17));
  while (p.buffered.size() < length) {
    char buf[16384];
    auto [ec, n] = co_await p.socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec && n == 0) co_return std::string();
    p.buffered.append(buf, n);
  }
  std::string body = p.buffered.substr(0, length);
  p.buffered.erase(0, length);
  co_return head + body;
}

// Resets the connection: a close with a zero linger time sends RST.
inline void Reset(RawServer::Peer& p) {
  boost::system::error_code ec;
  p.socket.set_option(asio::socket_base::linger(true, 0), ec);
  p.socket.close(ec);
}

inline RawServer::Session Scripted(Script script) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  return [script, connections](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    const int connection = (*connections)++;
    const std::string name = std::to_string(connection) + ": ";
    for (int request = 0;; ++request) {
      std::string got = co_await ReadRequest(p);
      if (got.empty()) {
        server.Note(name + "closed by the client");
        co_return;
      }
      server.Note(name + RawServer::RequestLine(got));
      const Turn turn = script(connection, request);
      if (!turn.answer.empty() && !co_await WriteAll(p, turn.answer)) co_return;
      if (turn.end == Turn::End::Reset) {
        Reset(p);
        server.Note(name + "reset");
        co_return;
      }
      if (turn.end == Turn::End::Close) {
        boost::system::error_code ec;
        p.socket.shutdown(tcp::socket::shutdown_send, ec);
        // Read on until the client closes too, so the close is a FIN and
        // not a reset for bytes left unread.
        server.Note(name + "closed");
        co_await RawServer::UntilClosed(p);
        co_return;
      }
      if (!turn.stray.empty()) {
        asio::steady_timer idle(p.socket.get_executor(), turn.strayAfter);
        co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!co_await WriteAll(p, turn.stray)) co_return;
        server.Note(name + "stray bytes sent");
        if (!turn.strayKeepsOpen) {
          boost::system::error_code ec;
          p.socket.shutdown(tcp::socket::shutdown_send, ec);
          co_await RawServer::UntilClosed(p);
          co_return;
        }
      }
    }
  };
}

}  // namespace testsupport
