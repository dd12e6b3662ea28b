#include "frame/http/http_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using frame::Context;

// One operation of the connection on its stream.
struct Op {
  bool write;
  beast::error_code ec;
};

// The connection's end of the wire as the test sees it: what the
// connection did, in order, and where its stream lives now.
struct Wire {
  std::vector<Op> trace;
  beast::test::stream* end = nullptr;
};

// Beast's test stream, keeping the order and outcome of the connection's
// reads and writes so that a test can tell what followed a failure.
class TracedStream {
 public:
  using next_layer_type = beast::test::stream;
  using executor_type = next_layer_type::executor_type;

  TracedStream(next_layer_type stream, Wire& wire) : stream_(std::move(stream)), wire_(&wire) { wire_->end = &stream_; }
  TracedStream(TracedStream&& other) : stream_(std::move(other.stream_)), wire_(other.wire_) { wire_->end = &stream_; }
  ~TracedStream() {
    if (wire_->end == &stream_) wire_->end = nullptr;
  }

  executor_type get_executor() { return stream_.get_executor(); }
  next_layer_type& next_layer() { return stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return traced<false>(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return traced<true>(buffers, std::forward<Token>(token));
  }

 private:
  template <bool WRITE, class Buffers, class Token>
  auto traced(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          auto ex = asio::get_associated_executor(handler, stream_.get_executor());
          auto done = [wire = wire_, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
            wire->trace.push_back({WRITE, ec});
            std::move(h)(ec, n);
          };
          if constexpr (WRITE)
            stream_.async_write_some(buffers, asio::bind_executor(ex, std::move(done)));
          else
            stream_.async_read_some(buffers, asio::bind_executor(ex, std::move(done)));
        },
        token, buffers);
  }

  next_layer_type stream_;
  Wire* wire_;
};

constexpr std::string_view DATE = "Fri, 18 Dec 2026 09:00:00 GMT";
const std::string OK_HEAD =
    "HTTP/1.1 200 OK\r\nDate: " + std::string(DATE) + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
const std::string HELLO = OK_HEAD + "Content-Length: 5\r\n\r\nhello";

// What the client does, in order; after the last step it reads until the
// connection ends (unless it went away).
struct Step {
  enum Kind { Send, Await, CloseWrite, Vanish, OpenGate } kind;
  std::string bytes;   // Send: what it writes
  std::size_t pieces;  // Await: how many pieces of the expected answer it waits for
};
Step send(std::string bytes) { return {Step::Send, std::move(bytes), 0}; }
Step await(std::size_t pieces) { return {Step::Await, {}, pieces}; }
// Shuts its sending side: the connection reads the end of the stream, and
// its answer still arrives.
const Step CLOSE_WRITE{Step::CloseWrite, {}, 0};
// Goes away entirely: the connection's writes fail.
const Step VANISH{Step::Vanish, {}, 0};
// Lets the streaming handler write its second part.
const Step OPEN_GATE{Step::OpenGate, {}, 0};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // The bytes the client receives, in the pieces it may wait for.
  std::vector<std::string> answer;
  // The targets the handler chain runs for, in order.
  std::vector<std::string> served;
};

// What one run over the test stream left.
struct Outcome {
  bool connectionEnded = false;
  bool clientEnded = false;
  std::exception_ptr fault;
  std::string received;
  std::vector<std::string> served;
  Wire wire;
};

class HttpConnectionStream : public ::testing::Test {
 protected:
  HttpConnectionStream() {
    engine.Use({"probe", [this](Context& c) -> asio::awaitable<void> {
                  served.emplace_back(c.Target());
                  c.ResponseHeaders().set(http::field::date, DATE);
                  co_await c.Next();
                }});
    auto hello = [](Context& c) -> asio::awaitable<void> { co_await c.Send(200, "hello"); };
    engine.Handle("GET", "/p/hello", {{"hello", hello}});
    engine.Handle("HEAD", "/p/hello", {{"hello", hello}});
    engine.Handle("POST", "/p/echo", {{"echo", [](Context& c) -> asio::awaitable<void> {
                                         std::string body = co_await c.ReadBodyAll();
                                         if (c.BodyError()) {
                                           co_await c.Send(400, "cut");
                                         } else {
                                           co_await c.Send(200, "got:" + body);
                                         }
                                       }}});
    // A stream that is not a socket cannot be taken over: the connection stays.
    engine.Handle("GET", "/p/upgrade", {{"upgrade", [](Context& c) -> asio::awaitable<void> {
                                           auto taken = c.Hijack();
                                           co_await c.Send(200, taken.socket || c.Hijacked() ? "taken" : "stays");
                                         }}});
    engine.Handle("POST", "/p/ignore",
                  {{"ignore", [](Context& c) -> asio::awaitable<void> { co_await c.Send(200, "ignored"); }}});
    // Streams two parts; the second waits until the client opens the gate.
    engine.Handle("GET", "/p/stream", {{"stream", [this](Context& c) -> asio::awaitable<void> {
                                          if (!co_await c.Write("part1,")) co_return;
                                          if (!gateOpen) {
                                            beast::error_code ec;
                                            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                                          }
                                          co_await c.Write("part2");
                                        }}});
  }

  // Serves the scenario's requests over a test stream whose operation
  // number `failAt` fails (and every one after it), each operation moving at
  // most `piece` bytes.
  Outcome Run(const Scenario& s, std::size_t failAt, std::size_t piece) {
    Outcome out;
    // The count outlives the loop, which may still hold the streams when a
    // run hangs.
    beast::test::fail_count fails(failAt);
    asio::io_context ioc;
    beast::test::stream server(ioc, fails);
    std::optional<beast::test::stream> client(std::in_place, ioc);
    server.connect(*client);
    server.read_size(piece);
    server.write_size(piece);
    asio::steady_timer gateTimer(ioc, asio::steady_timer::time_point::max());
    gate = &gateTimer;
    gateOpen = false;
    served.clear();

    auto conn =
        std::make_shared<frame::HttpConnection<TracedStream>>(TracedStream(std::move(server), out.wire), engine);
    asio::co_spawn(
        ioc, [conn]() -> asio::awaitable<void> { co_await conn->Run(); },
        [&](std::exception_ptr e) {
          out.connectionEnded = true;
          out.fault = e;
        });
    // The connection ends with its coroutine: nothing else holds it.
    conn.reset();

    auto clientSide = [&]() -> asio::awaitable<void> {
      bool ended = false;
      auto readUntil = [&](std::size_t size) -> asio::awaitable<void> {
        char buf[4096];
        while (!ended && out.received.size() < size) {
          beast::error_code ec;
          std::size_t n =
              co_await client->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          out.received.append(buf, n);
          if (ec) ended = true;
        }
      };
      for (const auto& step : s.steps) {
        switch (step.kind) {
          case Step::Send: {
            // Fails once the connection is gone; the client reads on regardless.
            beast::error_code ec;
            co_await asio::async_write(*client, asio::buffer(step.bytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
            break;
          }
          case Step::Await: {
            std::size_t size = 0;
            for (std::size_t i = 0; i < step.pieces; ++i) size += s.answer[i].size();
            co_await readUntil(size);
            break;
          }
          case Step::CloseWrite:
            if (out.wire.end) out.wire.end->close_remote();
            break;
          case Step::Vanish: client.reset(); break;
          case Step::OpenGate:
            gateOpen = true;
            gateTimer.cancel();
            break;
        }
      }
      if (client) co_await readUntil(std::numeric_limits<std::size_t>::max());
    };
    asio::co_spawn(ioc, clientSide, [&](std::exception_ptr) { out.clientEnded = true; });

    ioc.run_for(std::chrono::seconds(5));
    out.served = served;
    return out;
  }

  frame::Engine engine{frame::EngineOptions{}};
  std::vector<std::string> served;
  asio::steady_timer* gate = nullptr;
  bool gateOpen = false;
};

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

bool isPrefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// What is wrong with a run, empty when nothing. A run whose operation
// failed must still end, write nothing after a failed write, read nothing
// after a failed read, and leave a beginning of the answer and of the
// requests served; a run without an injected failure leaves all of them.
std::string Judge(const Outcome& o, const Scenario& s, bool& injected) {
  std::string full;
  for (const auto& p : s.answer) full += p;
  if (!o.connectionEnded) return "the connection loop did not return";
  if (!o.clientEnded) return "the client never saw the end of the connection";
  if (o.fault) return "an exception left the connection";
  injected = false;
  bool writeFailed = false, readFailed = false;
  for (const auto& op : o.wire.trace) {
    if (op.write && writeFailed) return "a write after a failed write";
    if (!op.write && readFailed) return "a read after a failed read";
    if (op.ec == beast::test::error::test_failure) injected = true;
    if (op.ec) (op.write ? writeFailed : readFailed) = true;
  }
  if (!isPrefix(o.served, s.served)) return "the chain ran for requests that were not read, or twice";
  if (!isPrefix(o.received, full)) return "the bytes are no beginning of the answer: " + o.received;
  if (!injected && o.received != full) return "the answer is incomplete: " + o.received;
  if (!injected && o.served != s.served) return "not every request was served";
  return {};
}

// Every scenario runs with the 1st, 2nd, ... operation of the stream
// failing until one run gets through without reaching the failure; once
// with whole reads and writes, once with pieces of 7 bytes.
TEST_F(HttpConnectionStream, AFailureAtEveryStepEndsTheConnectionCleanly) {
  const std::string closeHello = OK_HEAD + "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
  const std::string streamHead = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n6\r\npart1,\r\n";
  const Scenario scenarios[] = {
      {"keep-alive, then a second request",
       {send("GET /p/hello HTTP/1.1\r\nHost: a\r\n\r\n"), await(1), send("GET /p/hello?2 HTTP/1.1\r\nHost: a\r\n\r\n"),
        await(2), CLOSE_WRITE},
       {HELLO, HELLO},
       {"/p/hello", "/p/hello?2"}},
      {"Content-Length body",
       {send("POST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde"), CLOSE_WRITE},
       {OK_HEAD + "Content-Length: 9\r\n\r\ngot:abcde"},
       {"/p/echo"}},
      {"chunked body",
       {send("POST /p/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"),
        CLOSE_WRITE},
       {OK_HEAD + "Content-Length: 7\r\n\r\ngot:def"},
       {"/p/echo"}},
      {"unread body drained, then the next request",
       {send("POST /p/ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nzzzz"
             "GET /p/hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")},
       {OK_HEAD + "Content-Length: 7\r\n\r\nignored", closeHello},
       {"/p/ignore", "/p/hello"}},
      {"Expect: 100-continue",
       {send("POST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"), await(1),
        send("hi"), CLOSE_WRITE},
       {"HTTP/1.1 100 Continue\r\n\r\n", OK_HEAD + "Content-Length: 6\r\n\r\ngot:hi"},
       {"/p/echo"}},
      {"streamed chunked answer",
       {send("GET /p/stream HTTP/1.1\r\nHost: a\r\n\r\n"), await(1), OPEN_GATE, CLOSE_WRITE},
       {streamHead, "5\r\npart2\r\n0\r\n\r\n"},
       {"/p/stream"}},
      {"HEAD",
       {send("HEAD /p/hello HTTP/1.1\r\nHost: a\r\n\r\n"), CLOSE_WRITE},
       {OK_HEAD + "Content-Length: 5\r\n\r\n"},
       {"/p/hello"}},
      {"pipelined pair",
       {send("GET /p/hello HTTP/1.1\r\nHost: a\r\n\r\nPOST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"),
        CLOSE_WRITE},
       {HELLO, OK_HEAD + "Content-Length: 5\r\n\r\ngot:x"},
       {"/p/hello", "/p/echo"}},
      {"refused head",
       {send("GET /p/hello HTTP/1.1\r\n\r\n")},
       {"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
       {}},
      {"peer closes mid-head", {send("GET /p/hello HTTP/1.1\r\nHo"), CLOSE_WRITE}, {""}, {}},
      {"peer closes mid-body",
       {send("POST /p/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab"), CLOSE_WRITE},
       {"HTTP/1.1 400 Bad Request\r\nDate: " + std::string(DATE) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\ncut"},
       {"/p/echo"}},
      {"peer closes mid-answer: the answer is still finished",
       {send("GET /p/stream HTTP/1.1\r\nHost: a\r\n\r\n"), await(1), CLOSE_WRITE, OPEN_GATE},
       {streamHead, "5\r\npart2\r\n0\r\n\r\n"},
       {"/p/stream"}},
      {"peer goes away mid-answer: nothing more is written",
       {send("GET /p/stream HTTP/1.1\r\nHost: a\r\n\r\n"), await(1), VANISH, OPEN_GATE},
       {streamHead},
       {"/p/stream"}},
  };
  for (const auto& s : scenarios) {
    for (std::size_t piece : {std::numeric_limits<std::size_t>::max(), std::size_t{7}}) {
      bool through = false;
      for (std::size_t failAt = 1; failAt < 1000 && !through; ++failAt) {
        Outcome o = Run(s, failAt, piece);
        bool injected = true;
        std::string fault = Judge(o, s, injected);
        if (!fault.empty()) {
          ADD_FAILURE() << s.name << ", pieces of " << piece << ", operation " << failAt << " failing: " << fault;
          break;
        }
        through = !injected;
      }
      EXPECT_TRUE(through) << s.name << ": no run got through";
    }
  }
}

}  // namespace

namespace {

TEST_F(HttpConnectionStream, OnlyASocketIsHandedOver) {
  const Scenario s{
      "upgrade",
      {send("GET /p/upgrade HTTP/1.1\r\nHost: a\r\n\r\nGET /p/hello HTTP/1.1\r\nHost: a\r\n\r\n"), CLOSE_WRITE},
      {OK_HEAD + "Content-Length: 5\r\n\r\nstays", HELLO},
      {"/p/upgrade", "/p/hello"}};
  bool injected = true;
  EXPECT_EQ(Judge(Run(s, std::numeric_limits<std::size_t>::max(), 7), s, injected), "");
  EXPECT_FALSE(injected);
}

}  // namespace
