/*
 * Exercises frame::HttpServer over real loopback TCP connections: hand-written request bytes go
 * in, and the raw reply bytes are compared. Two fixtures register routes on an engine, bind a
 * port, and run the accept loop on a background thread while the test body acts as a blocking
 * client. One of them also puts the access and request logs into the chain, so a test can match
 * log lines to the answer it has just read. The remaining tests build their servers by hand, to
 * control which io_context serves a connection or when a port becomes free.
 */
#include "frame/http/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "frame/http/access_log.h"
#include "frame/http/request_log.h"
#include "frame/log/logger.h"
#include "support/captured_log.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using frame::Context;

// A server on an ephemeral loopback port, run by one background thread.
class ServerFixture : public ::testing::Test {
 protected:
  // Everything that touches the engine or the server happens here before the thread starts, so the
  // loop thread finds them complete. Listen returns an optional error, and empty means success;
  // because it runs before the thread exists, Port() is already known when a test connects.
  void SetUp() override {
    engine.Handle("POST", "/:d/echo", {{"echo", [](Context& c) -> asio::awaitable<void> {
                                          std::string body = co_await c.ReadBodyAll();
                                          co_await c.Send(200, "got:" + body);
                                        }}});
    engine.Handle(
        "GET", "/:d/path",
        {{"path", [](Context& c) -> asio::awaitable<void> { co_await c.Send(200, c.Path() + "|" + c.ClientIP()); }}});
    // Leaves the request body unread on purpose: the server has to get past those bytes before it
    // can parse the next request on the connection.
    engine.Handle("POST", "/:d/ignore",
                  {{"ignore", [](Context& c) -> asio::awaitable<void> { co_await c.Send(200, "ignored"); }}});
    // Two writes and no Send, so no total length is known when the headers go out. The reply has
    // to mark its end by chunking or by closing the connection.
    engine.Handle("GET", "/:d/stream", {{"stream", [](Context& c) -> asio::awaitable<void> {
                                           co_await c.Write("part1,");
                                           co_await c.Write("part2");
                                         }}});
    engine.Handle("GET", "/:d/header", {{"header", [](Context& c) -> asio::awaitable<void> {
                                           // The value contains a CR LF pair; written out
                                           // unchanged it would start a second header line in the
                                           // reply.
                                           c.ResponseHeaders().set("X-Evil", "a\r\nSet-Cookie: x=1");
                                           co_await c.Send(200, "h");
                                         }}});
    // Port "0" lets the system choose a free port, so test runs do not collide; clients read the
    // chosen number back from Port().
    server = std::make_unique<frame::HttpServer>(ioc, engine, frame::ServerOptions{"127.0.0.1", "0"});
    ASSERT_FALSE(server->Listen().has_value());
    // This only queues the coroutine. Accepting begins when the thread below calls run(), and a
    // client that connects earlier waits in the listen backlog.
    asio::co_spawn(
        ioc, [this]() -> asio::awaitable<void> { co_await server->Serve(); }, asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  // Serve is still waiting for connections, so run() would not return by itself; stop() makes it
  // return. The join has to come before the members are destroyed, because the loop thread uses
  // them and destroying a joinable std::thread ends the process.
  void TearDown() override {
    ioc.stop();
    thread.join();
  }

  // Sends raw bytes, then reads until the server closes or timeout.
  std::string exchange(const std::string& request, bool halfClose = false) {
    // This io_context is never run: the client uses blocking calls only, and the context is there
    // because a socket needs one.
    asio::io_context c;
    tcp::socket s(c);
    s.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    asio::write(s, asio::buffer(request));
    if (halfClose) s.shutdown(tcp::socket::shutdown_send);
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    timeval tv{3, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Leaves on the first read error, and the end of the stream counts as one. A caller therefore
    // has to send something that makes the server close: "Connection: close", a plain HTTP/1.0
    // request, or a request that gets refused.
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the io_context and the
  // engine it was built with. Keep the server declared after both.
  frame::Engine engine{frame::EngineOptions{}};
  asio::io_context ioc;
  std::unique_ptr<frame::HttpServer> server;
  std::thread thread;
};

// Without a CR LF, find gives npos and the whole text comes back, so an empty reply yields an
// empty string and the comparison fails plainly.
std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// If two parties disagree about where a body ends, leftover body bytes can be taken for the next
// request. Ambiguous lengths and malformed targets must therefore be refused outright, each on its
// own connection, and the connection must then close.
TEST_F(ServerFixture, RefusesFramingThatCouldSmuggleARequest) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // In the first row the body "0\r\n\r\n" is exactly 5 bytes, so both length headers agree; it is
  // refused because both are present, not because they differ. Transfer codings other than a
  // single "chunked" get 501, while contradictory or malformed input gets 400. "+1" must fail even
  // though a lenient number parser would read it as 1. The row without a Host header is refused
  // because HTTP/1.1 requires one.
  const Case cases[] = {
      {"TE with CL",
       "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"TE not chunked", "POST /p/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"TE twice",
       "POST /p/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"TE on HTTP/1.0", "POST /p/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"differing CL", "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"CL list", "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"malformed CL", "POST /p/echo HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\na", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /p/path HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /p/path HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folding", "GET /p/path HTTP/1.1\r\nHost: a\r\nX: 1\r\n\t2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /p/%4 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte", "GET /p/\x01 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"escaped NUL", "GET /p/index.html%00.png HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"escaped NUL, absolute form", "GET http://a/p/pa%00th HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not origin form", "GET @evil.example/x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge field", "GET /p/path HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header block over 1 MiB",
       "GET /p/path HTTP/1.1\r\nHost: a\r\n" +
           [] {
             std::string s;
             // 40 fields of 30000 bytes make 1,200,000 bytes, more than the 1,048,576 of 1 MiB.
             // Each field is well below the 70000 bytes of the row above, so it is the total that
             // has to trigger the refusal.
             for (int i = 0; i < 40; ++i) s += "X-F" + std::to_string(i) + ": " + std::string(30000, 'b') + "\r\n";
             return s;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(c.request);
    EXPECT_EQ(statusLine(raw), c.status) << c.name;
    // Once the framing is rejected the start of a next request is unknown, so the connection
    // cannot be reused.
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << c.name;
  }
  // Still serving.
  EXPECT_EQ(statusLine(exchange("GET /p/path HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

// All four requests go out in one write, so the server has to keep the bytes it received beyond
// the current request. The chunks "de" and "f" must be joined to "def". If the unread "zzzz"
// stayed in the stream, the last request would begin "zzzzGET" and fail to parse. Only that last
// request asks for a close, which ends the exchange.
TEST_F(ServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string raw = exchange(
      "POST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "POST /p/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
      "POST /p/ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nzzzz"
      "GET /p/path HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("got:abc"), std::string::npos);
  EXPECT_NE(raw.find("got:def"), std::string::npos);
  EXPECT_NE(raw.find("ignored"), std::string::npos);
  EXPECT_NE(raw.find("/p/path|127.0.0.1"), std::string::npos) << "unread body drained, next request parsed";
}

// %74 is "t", so the target matches the route for /p/path only if it is decoded before routing.
// The scheme and host of the absolute form must not show up in the path either.
TEST_F(ServerFixture, DecodedPathAndAbsoluteForm) {
  std::string raw = exchange("GET http://other/p/pa%74h HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("/p/path|"), std::string::npos) << raw;
}

// Uses its own socket because exchange sends everything at once and waits for a close. Here the
// client holds back "hi" until it has seen the interim reply, which the echo handler sets off by
// asking for the body.
TEST_F(ServerFixture, ContinueIsSentWhenTheBodyIsRead) {
  asio::io_context c;
  tcp::socket s(c);
  s.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
  asio::write(s, asio::buffer(std::string(
                     "POST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n")));
  char buf[256];
  std::size_t n = s.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hi")));
  n = s.read_some(asio::buffer(buf));
  std::string rest(buf, n);
  EXPECT_EQ(statusLine(rest), "HTTP/1.1 200 OK");
}

// A listener with both logs in its chains, a route that refuses without
// reading the body, and the not-found chain; the log lines are kept.
class LoggedServer : public ::testing::Test {
 protected:
  // The access log is registered first and so wraps the request log, which finishes earlier. For
  // each request the request-log entry therefore comes before the access line, and the tests index
  // the lines in that order.
  void SetUp() override {
    engine.Use(frame::AccessLog({log.Sink()}));
    engine.Use(frame::APILog(log.Logger()));
    engine.Handle("POST", "/p/refuse",
                  {{"refuse", [](Context& c) -> asio::awaitable<void> { co_await c.Send(401, "no"); }}});
    // Answers first and asks for the body afterwards.
    engine.Handle("POST", "/p/late", {{"late", [](Context& c) -> asio::awaitable<void> {
                                         co_await c.Send(200, "early");
                                         lateBody = co_await c.ReadBodyAll();
                                         lateError = c.BodyError();
                                       }}});
    server.emplace(ioc, engine, frame::ServerOptions{"127.0.0.1", "0"});
    ASSERT_FALSE(server->Listen().has_value());
    asio::co_spawn(
        ioc, [this]() -> asio::awaitable<void> { co_await server->Serve(); }, asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    ioc.stop();
    thread.join();
  }

  std::vector<std::string> Lines() const { return log.Lines(); }

  // Declared first and so destroyed last, after the engine whose log handlers were built from its
  // sink and logger.
  testsupport::CapturedLog log{frame::Level::Info};
  // Static so that the handler for /p/late can write them without capturing the fixture. The test
  // looks at them after the connection for that route, its last case, has closed.
  static inline std::string lateBody;
  static inline boost::system::error_code lateError;
  frame::Engine engine{frame::EngineOptions{}};
  asio::io_context ioc;
  std::optional<frame::HttpServer> server;
  std::thread thread;
};

// A form body announced with Expect that no handler asks for: the final
// answer goes out alone, nothing waits for the body, and the connection
// closes so the body is never read as a request.
TEST_F(LoggedServer, BodyAnnouncedWithExpectButNeverAskedForIsNotAwaited) {
  struct Case {
    const char* target;
    const char* status;
  };
  const Case cases[] = {{"/p/refuse", "HTTP/1.1 401 Unauthorized"},
                        {"/nowhere", "HTTP/1.1 404 Not Found"},
                        {"/p/late", "HTTP/1.1 200 OK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The log keeps growing over the cases, so each one looks only at the lines added after this
    // count.
    const std::size_t before = Lines().size();
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    // Announces 11 body bytes and never sends them, so a server that waited for them would not
    // answer.
    asio::write(s, asio::buffer(std::string("POST ") + c.target +
                                " HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
    // Reads give up after 10 s: a server that waits for the body fails the
    // test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[4096];
    // The last value of n tells how reading ended: 0 is an orderly close by the server, negative
    // is a timeout or another error.
    ssize_t n = 0;
    while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection closes after the answer";
    EXPECT_EQ(statusLine(raw), c.status);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;

    auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 2) << "one request-log entry and one access line";
    const std::string& entry = lines[before];
    // The space right after the equals sign shows that the value is empty and the next field
    // follows. The request is a form POST, whose fields would be logged if the body had been read.
    EXPECT_NE(entry.find("request_post_data= "), std::string::npos) << entry;
    // Skips the 9 characters of "HTTP/1.1 " and takes three, so "HTTP/1.1 401 Unauthorized" gives
    // "401".
    EXPECT_NE(entry.find(std::string("response_status_code=") + std::string(c.status).substr(9, 3)), std::string::npos)
        << entry;
    EXPECT_NE(lines[before + 1].find(c.target), std::string::npos) << lines[before + 1];
  }
  EXPECT_EQ(lateBody, "") << "a read after the answer finds no body";
  EXPECT_TRUE(lateError) << "and says so";
}

// Header text from the front must not become a column of the access line
// or the request log's client address.
TEST_F(LoggedServer, ClientColumnIsAnAddress) {
  struct Case {
    std::string forwardedFor;
    const char* client;
  };
  // The first comma-separated entry counts, and only if it is an address. The third row has no
  // comma, so its whole text is the entry, is no address, and the peer address is used instead. In
  // the fourth row the first entry is valid and the text after the comma is dropped.
  const Case cases[] = {{"198.51.100.4", "198.51.100.4"},
                        {"203.0.113.9\xff\xfe", "127.0.0.1"},
                        {"6.6.6.6 | 500 | 1s | 7.7.7.7", "127.0.0.1"},
                        {"198.51.100.4, 6.6.6.6 | 500", "198.51.100.4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwardedFor);
    const std::size_t before = Lines().size();
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    asio::write(s, asio::buffer("GET /nowhere HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: " + c.forwardedFor +
                                "\r\nConnection: close\r\n\r\n"));
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // The reply itself does not matter here; reading until the close makes sure the request is
    // finished before the log is inspected.
    while (::recv(s.native_handle(), buf, sizeof buf, 0) > 0) {}
    auto lines = Lines();
    ASSERT_EQ(lines.size(), before + 2) << "one request-log entry and one access line";
    EXPECT_NE(lines[before].find(std::string("request_client_ip=") + c.client + " "), std::string::npos)
        << lines[before];
    // Tag and time | status | latency | client | method and path.
    const std::string& access = lines[before + 1];
    std::vector<std::string> columns;
    // Splits at " | ", and bar + 3 steps over the separator. At the last column bar is npos, and
    // substr cuts the oversized count to the end of the line. Header text that slipped in with its
    // own bars would give more than five columns.
    for (std::size_t pos = 0;;) {
      auto bar = access.find(" | ", pos);
      columns.push_back(access.substr(pos, bar - pos));
      if (bar == std::string::npos) break;
      pos = bar + 3;
    }
    ASSERT_EQ(columns.size(), 5u) << access;
    EXPECT_EQ(columns[3], std::string(15 - std::strlen(c.client), ' ') + c.client) << access;
  }
}

// Each Write becomes one chunk headed by its size, 6 for "part1," and 5 for "part2", followed by
// the zero chunk. HTTP/1.0 has no chunked coding, so there the plain 11 bytes must be the very end
// of the reply and the close marks the end of the body.
TEST_F(ServerFixture, ChunkedAnswerWithoutLengthAndHttp10Close) {
  std::string raw = exchange("GET /p/stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(raw.find("6\r\npart1,\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos);
  std::string old = exchange("GET /p/stream HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusLine(old), "HTTP/1.0 200 OK");
  EXPECT_EQ(old.substr(old.size() - 11), "part1,part2");
}

// CR and LF are each replaced by a space, which is why two spaces stand between "a" and
// "Set-Cookie" in the expected text.
TEST_F(ServerFixture, HeaderValuesNeverCarryLineBreaks) {
  std::string raw = exchange("GET /p/header HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.find("\r\nSet-Cookie"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Evil: a  Set-Cookie: x=1"), std::string::npos) << raw;
}

// Connections are handed to the loops in turn and served there; the
// accepting io_context serves none of them.
TEST(HttpServerLoops, ConnectionsAreSpreadOverTheLoops) {
  std::mutex mutex;
  std::map<std::thread::id, int> servedBy;
  frame::Engine e{frame::EngineOptions{}};
  e.Handle("GET", "/:d/who", {{"who", [&](Context& c) -> asio::awaitable<void> {
                                 {
                                   // The inner scope releases the mutex before the co_await, so it
                                   // is not held while the coroutine is suspended. The lock is
                                   // needed because both serving threads may write to the map.
                                   std::lock_guard lock(mutex);
                                   ++servedBy[std::this_thread::get_id()];
                                 }
                                 co_await c.Send(200, "ok");
                               }}});
  // The accepting loop goes first: its accept holds the next loop's executor.
  asio::io_context first, second, accepting;
  frame::HttpServer server(accepting, e, {"127.0.0.1", "0"}, {&first, &second});
  ASSERT_FALSE(server.Listen().has_value());
  asio::co_spawn(
      accepting, [&]() -> asio::awaitable<void> { co_await server.Serve(); }, asio::detached);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  // The order fixes what ids holds: 0 is the accepting loop, 1 the first and 2 the second serving
  // loop.
  for (asio::io_context* ioc : {&accepting, &first, &second}) {
    threads.emplace_back([ioc] {
      // A serving loop has nothing to do until a connection is handed to it; without the guard its
      // run() would return at once and the connection would never be served.
      auto guard = asio::make_work_guard(*ioc);
      ioc->run();
    });
    ids.push_back(threads.back().get_id());
  }
  for (int i = 0; i < 4; ++i) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    for (int j = 0; j < 2; ++j) {
      asio::write(s, asio::buffer(std::string("GET /x/who HTTP/1.1\r\nHost: h\r\n\r\n")));
      std::string reply;
      // The connection stays open for the second request, so the read stops at the end of the
      // headers plus the body "ok" instead of waiting for a close.
      asio::read_until(s, asio::dynamic_buffer(reply), "\r\n\r\nok");
      EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    }
  }
  for (asio::io_context* ioc : {&accepting, &first, &second}) ioc->stop();
  for (auto& t : threads) t.join();
  // Four connections in turn give two to each serving loop, and two requests on each make 4. The
  // accepting thread has no entry, so the comparison fails if it served anything. No lock is
  // needed, as the threads have been joined.
  std::map<std::thread::id, int> expected{{ids[1], 4}, {ids[2], 4}};
  EXPECT_EQ(servedBy, expected);
}

// The port is taken at first and freed a little later, after several
// retries would have failed.
TEST(HttpServerListen, RetriesQuietlyUntilTheAddressIsFree) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds retry;
    bool listens;  // in the end; else the first failure is returned
  };
  const Case cases[] = {{"without retry the failure is returned", 0ms, false},
                        {"with retry it listens once the port is free", 20ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    frame::Engine e{frame::EngineOptions{}};
    tcp::acceptor blocker(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(blocker.local_endpoint().port());
    frame::HttpServer server(ioc, e, {"127.0.0.1", port, c.retry});
    std::vector<std::string> reports;
    // The outer optional stays empty until the coroutine returns; the inner one then holds the
    // error, or nothing if the server is listening.
    std::optional<frame::Error> result;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          result = co_await server.ListenWhenReady([&](const std::string& err) { reports.push_back(err); });
        },
        asio::detached);
    // With a retry every 20 ms, about ten attempts can fail in these 200 ms, yet just one report
    // is expected below: repeated failures stay quiet.
    asio::steady_timer free(ioc, 200ms);
    free.async_wait([&](boost::system::error_code) { blocker.close(); });
    // Returns as soon as no work is left; the 10 s only bound a ListenWhenReady that never
    // finishes.
    ioc.run_for(10s);

    ASSERT_TRUE(result.has_value()) << "ListenWhenReady returned";
    EXPECT_EQ(reports, std::vector<std::string>{"listen tcp 127.0.0.1:" + port + ": bind: Address already in use"});
    EXPECT_EQ(result->has_value(), !c.listens);
    EXPECT_EQ(server.Port() != 0, c.listens);
    asio::io_context client;
    tcp::socket s(client);
    boost::system::error_code ec;
    // Nothing accepts here, but the system completes the handshake for a listening socket, so a
    // successful connect proves that the port is open.
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
    EXPECT_EQ(!ec, c.listens) << ec.message();
  }
}

// The second server asks for the very port the first one was given. Listen hands the failure back
// as text naming the address, the step and the system's reason.
TEST(HttpServerListen, AddressInUseIsAnError) {
  asio::io_context ioc;
  frame::Engine e{frame::EngineOptions{}};
  frame::HttpServer a(ioc, e, {"127.0.0.1", "0"});
  ASSERT_FALSE(a.Listen().has_value());
  frame::HttpServer b(ioc, e, {"127.0.0.1", std::to_string(a.Port())});
  auto err = b.Listen();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: Address already in use");
}

}  // namespace
