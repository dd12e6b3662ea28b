/*
 * Runs the WebSocket bridge between a real client and a fake backend, over loopback TCP and on one
 * io_context. The fixture's Start builds the bridge and an HTTP server whose handler calls it; Run
 * then drives a scenario coroutine while the server, the bridge and the backend's accept loop take
 * turns on the same thread. A scenario opens the caller's side with OpenClient or a raw socket,
 * fetches the matching backend side with Peer, and checks what crosses: the handshake, the resent
 * latest message, size limits, close codes and the end of both connections.
 */
#include "relay/ws_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/log/logger.h"
#include "support/captured_log.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr auto use_awaitable = asio::use_awaitable;
// How often the bridge under test repeats the latest message; the tests that read several copies
// take at least this long per copy.
constexpr auto RESEND = 200ms;
// 16 << 20 is 16777216 bytes. The bridge gets this as its limit, and the tests send messages of
// exactly this size and one byte more. Beast's default read limit is the same, so the test client
// can take a message of full size.
constexpr std::size_t MESSAGE_MAX = 16 << 20;
// Resends a caller may see before the close frame. A 16 MiB message takes
// seconds on a sanitized build, and the latest message goes out every RESEND.
constexpr int RESENDS_BEFORE_CLOSE = 100;
// The key and accept value of the example handshake in RFC 6455.
constexpr std::string_view RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

using WsClient = websocket::stream<beast::tcp_stream>;

// One WebSocket connection accepted by the fake backend, with the handshake
// request that opened it.
struct BackendPeer {
  explicit BackendPeer(tcp::socket s) : ws(std::move(s)) {}
  WsClient ws;
  http::request<http::string_body> handshake;
};

// A WebSocket backend on a loopback port that hands every accepted
// connection to the test.
class FakeBackend {
 public:
  // Port 0 lets the system pick a free port, which Base reads back. The accept loop is only queued
  // here and starts when the io_context runs; it uses this object, so the object must outlive that
  // running.
  explicit FakeBackend(asio::io_context& ioc) : acceptor_(ioc, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
  }
  std::string Base() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Filled in the order in which the handshakes completed, and kept for the whole test: a second
  // connection is at index 1 even when the first is closed.
  std::vector<std::shared_ptr<BackendPeer>> peers;
  int connections = 0;  // TCP connections accepted, handshake or not

 private:
  // Handles one connection at a time, which keeps peers in the order of arrival. A failed
  // handshake drops only that connection, while a failed accept ends the loop.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      auto peer = std::make_shared<BackendPeer>(std::move(socket));
      beast::flat_buffer buf;
      // The request is read by hand and then passed to async_accept, so that it stays in the peer
      // and a test can look at the headers the bridge sent.
      co_await http::async_read(peer->ws.next_layer(), buf, peer->handshake, asio::redirect_error(use_awaitable, ec));
      if (ec) continue;
      co_await peer->ws.async_accept(peer->handshake, asio::redirect_error(use_awaitable, ec));
      if (!ec) peers.push_back(peer);
    }
  }

  tcp::acceptor acceptor_;
};

// The bridge behind a real HTTP listener: GET and POST routes under /api/
// and the not-found chain all hand the request to the bridge after setting
// four headers the way the relay does.
class WsBridgeTest : public ::testing::Test {
 protected:
  // Call this once, before Run. The bridge must exist before a request reaches the handler, and
  // Listen must succeed before Serve is started and before ServerEndpoint is used, since only then
  // is the port known.
  void Start(std::string backendBase) {
    bridge_.emplace(ioc_, WsBridgeOptions{std::move(backendBase), 5000ms, RESEND, MESSAGE_MAX}, log_.Logger());
    frame::Handler handler = [this](frame::Context& ctx) -> asio::awaitable<void> {
      auto& h = ctx.ResponseHeaders();
      h.set("Cache-Control", "no-store");
      h.set("Access-Control-Allow-Origin", "*");
      h.set("Access-Control-Allow-Headers", "*");
      h.set("Access-Control-Allow-Methods", "GET, POST");
      // The bridge gets its own copy of the target, path and query together.
      co_await bridge_->Bridge(ctx, std::string(ctx.Target()));
      written_.push_back(ctx.Written());
    };
    engine_.Handle("GET", "/api/:name", {{"bridge", handler}});
    engine_.Handle("POST", "/api/:name", {{"bridge", handler}});
    engine_.Use({"bridge", handler});
    server_.emplace(ioc_, engine_, frame::ServerOptions{"127.0.0.1", "0"});
    ASSERT_FALSE(server_->Listen());
    asio::co_spawn(ioc_, server_->Serve(), asio::detached);
  }

  // Runs one scenario on the test's io_context until it finishes.
  void Run(std::function<asio::awaitable<void>()> scenario) {
    // Set by the completion handler. The loop below waits for this flag and not for the io_context
    // to run dry, because the listener and the backend's accept loop keep it busy for good.
    bool done = false;
    std::exception_ptr failure;
    // The scenario parameter also keeps the lambda's captures alive: a coroutine made from a
    // lambda reads them through the lambda object, not from a copy of its own.
    asio::co_spawn(ioc_, scenario(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    // Each turn of the loop waits 50 ms at most for something to do, so the deadline is noticed
    // even when nothing happens.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc_.run_one_for(50ms);
    ASSERT_TRUE(done) << "the scenario did not finish";
    // A failed await inside a scenario throws; passing the exception on here makes it fail the
    // test instead of vanishing.
    if (failure) std::rethrow_exception(failure);
  }

  tcp::endpoint ServerEndpoint() const { return {asio::ip::address_v4::loopback(), server_->Port()}; }

  // Sends a raw request on a new connection and reads the answer.
  asio::awaitable<http::response<http::string_body>> Exchange(std::string request) {
    // The socket belongs to this coroutine, so the connection ends once the answer is read. Tests
    // that go on using it call ExchangeOn.
    tcp::socket s(ioc_);
    beast::flat_buffer buf;
    co_return co_await ExchangeOn(s, buf, std::move(request));
  }
  // The same on a socket the test keeps; buf holds what followed the answer.
  asio::awaitable<http::response<http::string_body>> ExchangeOn(tcp::socket& s, beast::flat_buffer& buf,
                                                                std::string request) {
    co_await s.async_connect(ServerEndpoint(), use_awaitable);
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, use_awaitable);
    co_return res;
  }

  // An answer other than 101 makes the handshake throw, which ends the scenario with a failure.
  asio::awaitable<std::unique_ptr<WsClient>> OpenClient(std::string target) {
    auto c = std::make_unique<WsClient>(ioc_);
    co_await beast::get_lowest_layer(*c).async_connect(ServerEndpoint(), use_awaitable);
    co_await c->async_handshake("127.0.0.1:" + std::to_string(server_->Port()), target, use_awaitable);
    co_return c;
  }

  // The next message to the caller; it must be a text message.
  static asio::awaitable<std::string> ReadText(WsClient& c) {
    beast::flat_buffer buf;
    co_await c.async_read(buf, use_awaitable);
    EXPECT_TRUE(c.got_text());
    co_return beast::buffers_to_string(buf.data());
  }

  // Polls a condition that another task makes true.
  asio::awaitable<bool> Eventually(std::function<bool()> cond) {
    // At most 2000 waits of 5 ms, so at least ten seconds but well within the 30 of Run. The wait
    // hands the thread to the other coroutines; without it the condition could not change.
    asio::steady_timer t(ioc_);
    for (int i = 0; i < 2000 && !cond(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(use_awaitable);
    }
    co_return cond();
  }

  // The caller's handshake and the backend's entry in peers are completed by different tasks, so
  // the entry may come later and is waited for. The result is null after a timeout, hence the
  // check in the callers: gtest's ASSERT macros use a plain return, which a coroutine may not
  // contain.
  asio::awaitable<std::shared_ptr<BackendPeer>> Peer(std::size_t index) {
    EXPECT_TRUE(co_await Eventually([&] { return backend_.peers.size() > index; })) << "no backend connection";
    co_return backend_.peers.size() > index ? backend_.peers[index] : nullptr;
  }

  // What the backend side reads next: a message, or the error that ended it.
  static asio::awaitable<std::pair<beast::error_code, std::string>> BackendRead(BackendPeer& peer) {
    beast::flat_buffer buf;
    beast::error_code ec;
    // Beast answers a close frame within this read and reports error::closed; the code received is
    // then in peer.ws.reason(). A connection that ends without a close frame gives another error,
    // so comparing with closed tells the two apart.
    co_await peer.ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    co_return std::pair{ec, beast::buffers_to_string(buf.data())};
  }

  // What a backend that never sends anything sees after the bridge opened
  // it: the raw bytes up to the end of its connection. A close frame is
  // answered as a server does, with the close reply and the end of its
  // sending side; then it waits for the bridge to end TCP, and gives up after
  // ten seconds, well past the bridge's bound.
  struct SilentEnd {
    std::string bytes;
    bool fin = false;
  };
  asio::awaitable<SilentEnd> SilentBackendEnd(BackendPeer& peer) {
    auto& s = beast::get_lowest_layer(peer.ws).socket();
    asio::steady_timer guard(ioc_, 10s);
    // Cancelling the timer calls this with an error, and the socket is left alone. If the time
    // does run out, the close makes the pending read fail with something other than end of file,
    // so fin stays false.
    guard.async_wait([&](beast::error_code ec) {
      if (!ec) s.close(ec);
    });
    SilentEnd out;
    bool answered = false;
    for (;;) {
      char buf[4096];
      beast::error_code ec;
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      out.bytes.append(buf, n);
      if (ec) {
        out.fin = ec == asio::error::eof;
        break;
      }
      // 0x88 is a final frame with the close opcode. Two bytes are awaited so that the frame's
      // length byte has arrived too. Only the very first byte is looked at, so a backend that had
      // been sent something else first gets no answer here.
      if (!answered && out.bytes.size() >= 2 && static_cast<unsigned char>(out.bytes[0]) == 0x88) {
        answered = true;
        // A close frame as a server sends it, unmasked: length 2 and the code 0x03e8, which is
        // 1000.
        co_await asio::async_write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)),
                                   asio::redirect_error(use_awaitable, ec));
        // Ends the sending side only. Reading goes on, so the loop can still see whether the
        // bridge ends its own side.
        s.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    guard.cancel();
    co_return out;
  }

  bool Logged(std::string_view level, std::string_view msg) const {
    return log_.Count(std::string(level) + ": " + std::string(msg)) > 0;
  }
  // For log texts whose tail varies, such as those ending in an error text from the system. Logged
  // wants the whole message.
  bool LoggedPrefix(std::string_view level, std::string_view prefix) const {
    const std::string start = std::string(level) + ": " + std::string(prefix);
    for (const auto& e : log_.Entries())
      if (e.substr(0, start.size()) == start) return true;
    return false;
  }

  // Declared first and so destroyed last: the backend, the bridge and the server below are built
  // on it and must not outlive it.
  asio::io_context ioc_;
  testsupport::CapturedLog log_{frame::Level::Info};
  FakeBackend backend_{ioc_};
  // Empty until Start, because the backend address is an argument and some tests pass one where
  // nothing listens.
  std::optional<WsBridge> bridge_;
  frame::Engine engine_{frame::EngineOptions{}};
  std::optional<frame::HttpServer> server_;
  std::vector<bool> written_;  // ctx.Written() after each Bridge call
};

// The extra text is either empty or whole header lines, each ending in \r\n. The last \r\n is the
// blank line that ends the header, so a missing line end in extra would swallow it.
std::string upgradeRequest(std::string_view method, std::string_view target, std::string_view extra) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: relay\r\n" + std::string(extra) + "\r\n";
}

// The key is the one in RFC_KEY, so a 101 answer to these headers must carry RFC_ACCEPT. The text
// ends in a line end, so more headers can be added to it.
constexpr std::string_view UPGRADE_HEADERS =
    "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The refusal is a plain HTTP answer that still carries the four headers set before the bridge was
// called, unlike a 101, and names version 13 as the one supported. The POST cases show the order
// of the checks: without the Connection header the status is 400, with it 405.
TEST_F(WsBridgeTest, RefusedHandshakesAnswerWithTheFailureStatusAndDialNoBackend) {
  Start(backend_.Base());
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", "", 400},
      {"POST with the upgrade headers", "POST", std::string(UPGRADE_HEADERS) + "Content-Length: 0\r\n", 405},
      // The Connection check comes before the method check.
      {"POST without the upgrade headers", "POST", "Content-Length: 0\r\n", 400},
      {"Upgrade names another protocol", "GET",
       "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n", 400},
      {"version 8", "GET",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: x\r\n", 400},
      {"key missing", "GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"key blank", "GET",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  \r\n", 400},
  };
  Run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      auto res = co_await Exchange(upgradeRequest(c.method, "/api/ws-one", c.headers));
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(res.body(), std::string(frame::ReasonPhrase(c.status)) + "\n");
      EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(res["Sec-Websocket-Version"], "13");
      EXPECT_EQ(res["Cache-Control"], "no-store");
      EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
      EXPECT_EQ(res["Access-Control-Allow-Headers"], "*");
      EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, POST");
      EXPECT_EQ(res.count(http::field::upgrade), 0u);
    }
    // The caller may have its answer before the handler has come back from the bridge, so the
    // count is waited for.
    EXPECT_TRUE(co_await Eventually([&] { return written_.size() == cases.size(); }));
  });
  EXPECT_EQ(backend_.connections, 0);
  EXPECT_TRUE(LoggedPrefix("error", "websocket upgrade: "));
}

TEST_F(WsBridgeTest, UnreachableBackendLeavesTheAnswerToTheListener) {
  std::string deadBase;
  {
    // Takes a free port and gives it back at the end of the block, so that dialling it is refused.
    tcp::acceptor probe(ioc_, {asio::ip::address_v4::loopback(), 0});
    deadBase = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  Start(deadBase);
  Run([&]() -> asio::awaitable<void> {
    auto onRoute = co_await Exchange(upgradeRequest("GET", "/api/ws-one", UPGRADE_HEADERS));
    // The dial comes before the answer to the caller. When it fails the bridge writes nothing, and
    // the listener gives its own default: an empty 200 on a route, 404 elsewhere.
    EXPECT_EQ(onRoute.result_int(), 200);
    EXPECT_EQ(onRoute.body(), "");
    auto notFound = co_await Exchange(upgradeRequest("GET", "/other/ws", UPGRADE_HEADERS));
    EXPECT_EQ(notFound.result_int(), 404);
    EXPECT_EQ(notFound.body(), "404 page not found");
  });
  EXPECT_THAT(written_, ElementsAre(false, false));
  EXPECT_TRUE(Logged("info", "websocket"));
  EXPECT_TRUE(LoggedPrefix("error", "dial " + deadBase + "/api/ws-one: "));
}

TEST_F(WsBridgeTest, DialFailureTextsMaskTheQuery) {
  std::string deadBase;
  {
    tcp::acceptor probe(ioc_, {asio::ip::address_v4::loopback(), 0});
    deadBase = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  Start(deadBase);
  Run([&]() -> asio::awaitable<void> {
    auto res = co_await Exchange(
        upgradeRequest("GET", "/api/ws-one?since=5&token=s3cr3t-value&access_token=a%2Fb", UPGRADE_HEADERS));
    EXPECT_EQ(res.result_int(), 200);
  });
  // Only the two token values are replaced; "since=5" and the names stay readable. The tail after
  // the colon is the system's error text and is not compared.
  EXPECT_TRUE(LoggedPrefix("error", "dial " + deadBase + "/api/ws-one?since=5&token=*&access_token=*: "));
  for (const auto& line : log_.Lines()) {
    // Whole log lines are searched, not just the message, so a value that slipped into another
    // field would show as well. The second value is looked for in its escaped form, as it was
    // sent.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("a%2Fb"), std::string::npos) << line;
  }
}

TEST_F(WsBridgeTest, UpgradeAnswerCarriesOnlyTheHandshakeHeadersAndNothingReachesTheBackend) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    tcp::socket caller(ioc_);
    // The HTTP read may take in bytes beyond the header. They stay in this buffer, and the frame
    // check below has to start from them.
    beast::flat_buffer rest;
    auto res = co_await ExchangeOn(
        caller, rest,
        upgradeRequest("GET", "/api/ws-one?since=5",
                       std::string(UPGRADE_HEADERS) + "Origin: http://foreign.example\r\n"
                                                      "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                                      "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                                                      "Cookie: token=secret\r\nAuthorization: Bearer secret\r\n"));
    EXPECT_EQ(res.result_int(), 101);
    EXPECT_EQ(res.reason(), "Switching Protocols");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : res) fields.emplace_back(f.name_string(), f.value());
    // ElementsAre also fails on additional fields, so this rules out the relay's own headers and a
    // chosen subprotocol or extension.
    EXPECT_THAT(fields, ElementsAre(Pair("Upgrade", "websocket"), Pair("Connection", "Upgrade"),
                                    Pair("Sec-WebSocket-Accept", std::string(RFC_ACCEPT))));
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    const auto& req = peer->handshake;
    EXPECT_EQ(req.target(), "/api/ws-one?since=5");
    for (auto name : {"Origin", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Cookie", "Authorization"})
      EXPECT_EQ(req.count(name), 0u) << name;
    // The bridge opens the backend connection with a key of its own instead of passing the
    // caller's on.
    EXPECT_NE(req[http::field::sec_websocket_key], RFC_KEY);
    // Nothing follows the answer but the frames of the bridge: the first is
    // the backend's message as an unmasked text frame.
    co_await peer->ws.async_write(asio::buffer(std::string("hi")), use_awaitable);
    while (rest.size() < 4) {
      auto n = co_await caller.async_read_some(rest.prepare(64), use_awaitable);
      rest.commit(n);
    }
    // 0x81 is a final text frame and 0x02 its length without the mask bit, followed by the two
    // bytes "hi".
    EXPECT_EQ(beast::buffers_to_string(rest.data()), "\x81\x02hi");
    // The handler regains control once the bridge runs on its own.
    EXPECT_TRUE(co_await Eventually([&] { return !written_.empty(); }));
  });
  // False although the caller got a 101: the upgrade answer does not count as written through the
  // context.
  EXPECT_THAT(written_, ElementsAre(false));
}

// The 101 answer byte for byte, for requests the handshake checks admit
// though a stricter server might not: no Server header, no relay header,
// nothing but the three handshake fields in this order.
TEST_F(WsBridgeTest, UpgradeAnswerBytesAreExact) {
  Start(backend_.Base());
  struct Case {
    std::string name;
    std::string request;
    std::string accept;
  };
  const std::string rfcAccept(RFC_ACCEPT);
  // The accept value is derived from the key's text as it stands, so the overlong key is hashed
  // whole and gets a value of its own. The upgrade name matches in another case, and one 13 in a
  // version list is enough.
  const std::vector<Case> cases = {
      {"plain", upgradeRequest("GET", "/api/ws-one", UPGRADE_HEADERS), rfcAccept},
      {"version list holding 13",
       upgradeRequest("GET", "/api/ws-one",
                      "Connection: Upgrade\r\nUpgrade: WebSocket\r\n"
                      "Sec-WebSocket-Version: 8, 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       rfcAccept},
      {"HTTP/1.0", "GET /api/ws-one HTTP/1.0\r\nHost: relay\r\n" + std::string(UPGRADE_HEADERS) + "\r\n", rfcAccept},
      {"key longer than a nonce",
       upgradeRequest("GET", "/api/ws-one",
                      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: a-key-longer-than-twenty-four-characters\r\n"),
       "Zp25e4/ByjpkQZnekzSJOijU9tM="},
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      tcp::socket s(ioc_);
      co_await s.async_connect(ServerEndpoint(), use_awaitable);
      co_await asio::async_write(s, asio::buffer(c.request), use_awaitable);
      std::string raw;
      beast::error_code ec;
      // Reads up to the blank line and keeps whatever came with it. The comparison then covers the
      // raw bytes, so an added header, another order or another spelling would fail.
      while (raw.find("\r\n\r\n") == std::string::npos && !ec) {
        char buf[512];
        raw.append(buf, co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec)));
      }
      EXPECT_EQ(raw,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                    c.accept + "\r\n\r\n");
    }
  });
}

TEST_F(WsBridgeTest, CallerDataAheadOfTheAnswerClosesTheConnectionUnanswered) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    tcp::socket s(ioc_);
    co_await s.async_connect(ServerEndpoint(), use_awaitable);
    // The additional bytes follow the blank line in the same write, so they can reach the server
    // before it has answered the upgrade.
    std::string request = upgradeRequest("GET", "/api/ws-one", UPGRADE_HEADERS) + "early frame bytes";
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    char buf[256];
    beast::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    // No byte of an answer may arrive. Which error ends the read is left open, as the end may come
    // as end of file or as a reset.
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec) << "the caller got an answer";
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    auto [bec, msg] = co_await BackendRead(*peer);
    // The backend had been dialled by then and is closed with a proper close frame, not just
    // dropped.
    EXPECT_EQ(bec, websocket::error::closed);
  });
}

TEST_F(WsBridgeTest, LatestBackendMessageIsSentAndResentAsText) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    for (auto m : {"one", "two", "three"}) co_await peer->ws.async_write(asio::buffer(std::string(m)), use_awaitable);
    // A tick may fall between two of the quick messages; after the third
    // arrived only the third is sent, again at every tick.
    std::string got;
    // Three reads are enough when a tick falls after each message; the fourth leaves room for one
    // repeat.
    for (int i = 0; i < 4 && got != "three"; ++i) {
      got = co_await ReadText(*client);
      EXPECT_THAT(got, ::testing::AnyOf("one", "two", "three"));
    }
    EXPECT_EQ(got, "three");
    // The backend sends nothing more, so these two are repeats of the message already read.
    EXPECT_EQ(co_await ReadText(*client), "three");
    EXPECT_EQ(co_await ReadText(*client), "three");
  });
  EXPECT_TRUE(Logged("info", "websocket"));
  // Messages are logged on arrival, so "one" and "two" are in the log even when the caller was not
  // sent them.
  EXPECT_TRUE(Logged("info", "ws receive: one"));
  EXPECT_TRUE(Logged("info", "ws receive: two"));
  EXPECT_TRUE(Logged("info", "ws receive: three"));
}

TEST_F(WsBridgeTest, BinaryBackendMessageReachesTheCallerAsTextWithTheSameBytes) {
  Start(backend_.Base());
  // The length is given because the text begins with a zero byte, which would otherwise end it: 1
  // + 1 + 7 + 1 = 10. The bytes are valid UTF-8, which a client requires of a text message.
  const std::string bytes("\x00\x01payload\x7f", 10);
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    peer->ws.binary(true);
    co_await peer->ws.async_write(asio::buffer(bytes), use_awaitable);
    EXPECT_EQ(co_await ReadText(*client), bytes);
  });
}

TEST_F(WsBridgeTest, BackendMessagesUpToTheLimitPassAndALargerOneClosesTheBridgeWith1009) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    const std::string full(MESSAGE_MAX, 'a');
    co_await peer->ws.async_write(asio::buffer(full), use_awaitable);
    EXPECT_EQ(co_await ReadText(*client), full);
    co_await peer->ws.async_write(asio::buffer(full + "b"), use_awaitable);
    // The backend is sent 1009 and the bridge ends with it; the caller may
    // still be sent the last message before its close frame.
    auto [ec, msg] = co_await BackendRead(*peer);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(peer->ws.reason().code, websocket::close_code::too_big);
    beast::error_code cec;
    // The count bounds the loop: a bridge that failed to close would go on resending, and the read
    // would not fail by itself.
    for (int n = 0; n < RESENDS_BEFORE_CLOSE && !cec; ++n) {
      beast::flat_buffer buf;
      co_await client->async_read(buf, asio::redirect_error(use_awaitable, cec));
      if (!cec) {
        // A resend must still be the earlier message at full size; no part of the larger one may
        // get through.
        EXPECT_EQ(buf.size(), MESSAGE_MAX);
      }
    }
    EXPECT_EQ(cec, websocket::error::closed);
    EXPECT_EQ(client->reason().code, websocket::close_code::too_big);
  });
}

TEST_F(WsBridgeTest, CallerMessageOverTheLimitClosesTheBridge) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    // Up to the limit the caller's message is read and dropped.
    co_await client->async_write(asio::buffer(std::string(MESSAGE_MAX, 'a')), use_awaitable);
    // Its arrival shows that the bridge outlived a caller message of exactly the limit.
    co_await peer->ws.async_write(asio::buffer(std::string("still open")), use_awaitable);
    EXPECT_EQ(co_await ReadText(*client), "still open");
    co_await client->async_write(asio::buffer(std::string(MESSAGE_MAX + 1, 'a')), use_awaitable);
    beast::error_code ec;
    for (int n = 0; n < RESENDS_BEFORE_CLOSE && !ec; ++n) {
      beast::flat_buffer buf;
      co_await client->async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (!ec) {
        EXPECT_EQ(beast::buffers_to_string(buf.data()), "still open");
      }
    }
    EXPECT_EQ(ec, websocket::error::closed);
    // The side that broke the limit is told so with 1009, while the backend, which did nothing
    // wrong, gets the normal code below.
    EXPECT_EQ(client->reason().code, websocket::close_code::too_big);
    auto [bec, msg] = co_await BackendRead(*peer);
    EXPECT_EQ(bec, websocket::error::closed);
    EXPECT_EQ(peer->ws.reason().code, websocket::close_code::normal);
  });
}

TEST_F(WsBridgeTest, LoggedBackendMessageIsCutShowingItsLength) {
  Start(backend_.Base());
  const std::string big(100000, 'm');
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    co_await peer->ws.async_write(asio::buffer(big), use_awaitable);
    EXPECT_EQ(co_await ReadText(*client), big);
  });
  // The log keeps 64 << 10, or 65536, of the 100000 bytes, while the caller still gets the whole
  // message.
  const std::string head = "ws receive: " + big.substr(0, 64 << 10);
  int lines = 0;
  for (const auto& line : log_.Lines()) {
    const std::string msg = testsupport::FieldOf(line, "msg");
    // 12 is the length of "ws receive: "; other log lines are skipped.
    if (msg.substr(0, 12) != "ws receive: ") continue;
    ++lines;
    EXPECT_EQ(msg.substr(0, head.size()), head);
    // The 32 leaves room for the mark that follows the cut, of which "(100000 bytes)" takes 14.
    EXPECT_LT(msg.size(), head.size() + 32);
    EXPECT_THAT(msg, ::testing::EndsWith("(100000 bytes)"));
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(WsBridgeTest, EachBridgeSendsOnlyWhatItsOwnBackendSent) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto clientA = co_await OpenClient("/api/ws-a");
    // The first backend connection is waited for before the second client opens, so index 0 is
    // surely A's and index 1 B's.
    auto peerA = co_await Peer(0);
    auto clientB = co_await OpenClient("/api/ws-b");
    auto peerB = co_await Peer(1);
    if (!peerA || !peerB) co_return;
    EXPECT_EQ(peerA->handshake.target(), "/api/ws-a");
    EXPECT_EQ(peerB->handshake.target(), "/api/ws-b");
    co_await peerA->ws.async_write(asio::buffer(std::string("alpha")), use_awaitable);
    // Three sends to A span two intervals, within which B's writer ticked
    // at least once after alpha had arrived.
    for (int n = 0; n < 3; ++n) EXPECT_EQ(co_await ReadText(*clientA), "alpha");
    co_await peerB->ws.async_write(asio::buffer(std::string("beta")), use_awaitable);
    // The first message B reads must be its own. Had its bridge picked up "alpha", that would have
    // come first.
    EXPECT_EQ(co_await ReadText(*clientB), "beta");
    EXPECT_EQ(co_await ReadText(*clientA), "alpha");
  });
}

TEST_F(WsBridgeTest, BackendEndingClosesTheCaller) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(BackendPeer&)> end;
    // A code the backend gave is passed on as it is, private ones such as 4001 included. A
    // connection that just drops carries none, and the caller is told 1011.
    std::uint16_t callerCode;
  };
  const std::vector<Case> cases = {
      {"clean close 1000",
       [](BackendPeer& p) -> asio::awaitable<void> {
         co_await p.ws.async_close(websocket::close_code::normal, use_awaitable);
       },
       1000},
      {"clean close 4001",
       [](BackendPeer& p) -> asio::awaitable<void> {
         co_await p.ws.async_close(websocket::close_reason(4001), use_awaitable);
       },
       4001},
      {"connection dropped",
       [](BackendPeer& p) -> asio::awaitable<void> {
         // Closes TCP without a close frame.
         beast::get_lowest_layer(p.ws).close();
         co_return;
       },
       1011},
  };
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto client = co_await OpenClient("/api/ws-one");
      // The fixture runs one backend for the three cases and its list keeps growing, so case i
      // uses entry i.
      auto peer = co_await Peer(i);
      if (!peer) co_return;
      co_await peer->ws.async_write(asio::buffer(std::string("last")), use_awaitable);
      EXPECT_EQ(co_await ReadText(*client), "last");
      co_await cases[i].end(*peer);
      // Messages may still be under way; then the close frame ends it all.
      beast::error_code ec;
      for (int n = 0; n < RESENDS_BEFORE_CLOSE && !ec; ++n) {
        beast::flat_buffer buf;
        co_await client->async_read(buf, asio::redirect_error(use_awaitable, ec));
        if (!ec) {
          EXPECT_EQ(beast::buffers_to_string(buf.data()), "last");
        }
      }
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(client->reason().code, cases[i].callerCode);
    }
  });
  EXPECT_TRUE(LoggedPrefix("info", "read: "));
  EXPECT_TRUE(Logged("error", "WS: Reader: ws channel would be closed"));
}

TEST_F(WsBridgeTest, CallerSideIsReadOnlyToAnswerControlFramesAndNoticeLeaving) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    int pongs = 0;
    // Beast calls this from within a read, so the count changes only while ReadText runs.
    client->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    co_await client->async_write(asio::buffer(std::string("from the caller")), use_awaitable);
    co_await peer->ws.async_write(asio::buffer(std::string("hello")), use_awaitable);
    co_await client->async_ping({}, use_awaitable);
    // Pongs are seen while reading messages.
    for (int n = 0; n < 5 && pongs == 0; ++n) EXPECT_EQ(co_await ReadText(*client), "hello");
    EXPECT_EQ(pongs, 1);
    co_await client->async_close(websocket::close_code::normal, use_awaitable);
    // The backend read nothing of the caller and is closed with the bridge.
    auto [ec, msg] = co_await BackendRead(*peer);
    EXPECT_EQ(ec, websocket::error::closed);
    // The first thing the backend reads is the close. "from the caller" was sent earlier on and
    // would have shown up here had the bridge passed it along.
    EXPECT_EQ(msg, "");
    EXPECT_EQ(peer->ws.reason().code, websocket::close_code::normal);
  });
}

// The code of a close frame sent by a client (masked).
std::optional<std::uint16_t> maskedCloseCode(std::string_view frame) {
  // The shortest such frame has 8 bytes: two of header, four of mask and two of code. The second
  // byte must have the mask bit 0x80 set and a length of at least 2 in its low seven bits. Other
  // input gives no value, which compares unequal to a code.
  if (frame.size() < 8 || static_cast<unsigned char>(frame[0]) != 0x88 ||
      (static_cast<unsigned char>(frame[1]) & 0x7f) < 2 || (static_cast<unsigned char>(frame[1]) & 0x80) == 0)
    return std::nullopt;
  // The payload starts at offset 6, the mask at 2, and its four bytes repeat. With a zero mask the
  // payload 03 e8 gives 3 << 8 | 232 = 1000.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frame[6 + i] ^ frame[2 + i % 4]); };
  return static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
}

// The backend sends no message and no close of its own, so only the bridge can end that
// connection. It must do so in both cases, also when the caller leaves its TCP connection open.
TEST_F(WsBridgeTest, CallerCloseClosesASilentBackend) {
  struct Case {
    std::string name;
    bool callerKeepsItsConnection;  // after the close reply, the caller does not end TCP
  };
  const std::vector<Case> cases = {{"caller ends its connection after the closing handshake", false},
                                   {"caller keeps its connection open after the close reply", true}};
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto client = co_await OpenClient("/api/ws-one");
      auto peer = co_await Peer(i);
      if (!peer) co_return;
      if (cases[i].callerKeepsItsConnection) {
        // A masked close frame with code 1000 and a zero mask, then only the
        // reply is read.
        auto& s = beast::get_lowest_layer(*client).socket();
        // 0x82 is the mask bit with length 2. The length 8 is passed along because the mask is
        // four zero bytes, which would otherwise cut the text short.
        co_await asio::async_write(s, asio::buffer(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)), use_awaitable);
        char reply[4];
        co_await asio::async_read(s, asio::buffer(reply), use_awaitable);
        EXPECT_EQ(std::string(reply, 4), std::string("\x88\x02\x03\xe8", 4));
      } else {
        co_await client->async_close(websocket::close_code::normal, use_awaitable);
      }
      auto end = co_await SilentBackendEnd(*peer);
      EXPECT_EQ(maskedCloseCode(end.bytes), 1000) << "no close frame reached the backend";
      // Two bytes of header, four of mask and two of code; a ping or a message before or after the
      // close would make it longer.
      EXPECT_EQ(end.bytes.size(), 8u) << "only the close frame";
      EXPECT_TRUE(end.fin) << "the backend's connection was not ended";
    }
  });
}

// Descriptors open in this process.
std::size_t openDescriptors() {
  // Reading the directory takes a descriptor itself, so the count is one too high, but by the same
  // amount each time; only the difference of two counts means something. The path exists on Linux
  // only.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WsBridgeTest, CallerThatNeverEndsItsConnectionIsLetGoAfterTheClosingBound) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    auto& s = beast::get_lowest_layer(*client).socket();
    co_await asio::async_write(s, asio::buffer(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)), use_awaitable);
    auto end = co_await SilentBackendEnd(*peer);
    EXPECT_TRUE(end.fin);
    // Frees the test's own end of the backend connection before counting, so that it cannot be
    // mistaken for the bridge's. The caller's socket stays open in both counts.
    beast::get_lowest_layer(peer->ws).socket().close();
    // The caller neither sends nor ends TCP; the bridge's socket of it is
    // the one descriptor left to go.
    const std::size_t before = openDescriptors();
    // Eventually gives up after some ten seconds, so the bridge's bound must be shorter than that
    // for the test to pass.
    EXPECT_TRUE(co_await Eventually([&] { return openDescriptors() == before - 1; }))
        << "the bridge still holds the caller's connection";
  });
}

TEST_F(WsBridgeTest, CallerDroppingTheConnectionClosesTheBackend) {
  Start(backend_.Base());
  Run([&]() -> asio::awaitable<void> {
    auto client = co_await OpenClient("/api/ws-one");
    auto peer = co_await Peer(0);
    if (!peer) co_return;
    // Ends TCP with no close frame. The backend must still be closed by a proper one, so
    // error::closed is expected and not end of file.
    beast::get_lowest_layer(*client).close();
    auto [ec, msg] = co_await BackendRead(*peer);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(msg, "");
  });
}

}  // namespace
}  // namespace relay
