// The outbound client's exchange over in-memory streams: for each kind of
// call, the Nth operation on its connections fails, for N = 1, 2, ... until
// one gets through. A failing run must end as a failure (or, once the final
// head is in, a body marked truncated), keep no connection, and never hang;
// the run that gets through must return the exact answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/client/connection.h"
#include "frame/client/net_client.h"
#include "support/gzip.h"

namespace frame::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
const std::string BASE = "http://router.test:8080";
// The text of the failure the counter injects.
const std::string INJECTED = beast::error_code(beast::test::error::test_failure).message();

// One operation on a client connection, as the failure counter saw it.
struct Op {
  std::string kind;  // connect, write, read
  std::size_t connection = 0;
  bool reused = false;          // the connection had carried an answer
  std::size_t answerBytes = 0;  // read since the last request went out
};

// What the peers saw and did in one run.
struct Wire {
  std::vector<Op> ops;
  std::vector<std::string> requests;  // "METHOD target\nbody", as the peers read them
};

// What the peer of one connection does: each request it reads gets the
// next answer (an empty one: the peer closes instead); after the last it
// writes `after`, then waits for the client to close, or closes at once
// (`closes`).
struct PeerScript {
  std::vector<std::string> answers;
  bool closes = false;
  std::string after;
};

asio::awaitable<void> Serve(beast::test::stream remote, PeerScript script, std::shared_ptr<Wire> wire) {
  beast::flat_buffer in;
  for (const std::string& answer : script.answers) {
    http::request_parser<http::string_body> request;
    auto [ec, n] = co_await http::async_read(remote, in, request, tupled);
    if (ec) co_return;
    const auto& r = request.get();
    wire->requests.push_back(std::string(r.method_string()) + " " + std::string(r.target()) + "\n" + r.body());
    if (answer.empty()) break;
    auto [wec, wn] = co_await asio::async_write(remote, asio::buffer(answer), tupled);
    if (wec) co_return;
  }
  if (!script.after.empty()) co_await asio::async_write(remote, asio::buffer(script.after), tupled);
  if (!script.closes && (script.answers.empty() || !script.answers.back().empty())) {
    // Holds the connection until the client lets it go (or sends more).
    std::array<char, 1> byte;
    co_await remote.async_read_some(asio::buffer(byte), tupled);
  }
  remote.close();
}

// A connection over beast's in-memory stream, its operations counted (and
// failed) by the run's failure counter, its far end served by a peer.
class StreamConnection final : public Connection {
 public:
  StreamConnection(asio::io_context& ioc, beast::test::fail_count& fc, std::size_t readSize, std::size_t writeSize,
                   PeerScript script, std::shared_ptr<Wire> wire, std::size_t index)
      : fc_(fc), stream_(ioc, fc), arrived_(ioc), script_(std::move(script)), wire_(std::move(wire)), index_(index) {
    stream_.read_size(readSize);
    stream_.write_size(writeSize);
  }

  asio::awaitable<Error> Connect(const Origin& origin, const ConnectLimits&) override {
    note("connect");
    error_code ec;
    if (fc_.fail(ec)) co_return "dial tcp " + origin.hostHeader + ": connect: " + ec.message();
    beast::test::stream remote(stream_.get_executor());
    stream_.connect(remote);
    asio::co_spawn(stream_.get_executor(), Serve(std::move(remote), std::move(script_), wire_), asio::detached);
    co_return std::nullopt;
  }

  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    // The stream cannot call a read off: the watch's read, still pending,
    // is this read, counted as a new one (a socket's would be).
    if (watchInFlight_ || early_) {
      note("read");
      error_code ec;
      if (fc_.fail(ec)) co_return std::pair{ec, std::size_t{0}};
    }
    while (watchInFlight_) {
      arrived_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await arrived_.async_wait(tupled);
    }
    if (early_) {
      auto [ec, n] = *early_;
      early_.reset();
      if (n > 0) std::memcpy(b.data(), &watchByte_, 1);
      co_return std::pair{ec, n};
    }
    note("read");
    auto [ec, n] = co_await stream_.async_read_some(b, tupled);
    answerBytes_ += n;
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> Write(const std::vector<asio::const_buffer>& buffers) override {
    // async_write's steps are write_some calls, each one operation.
    std::size_t total = asio::buffer_size(buffers);
    std::vector<std::uint8_t> flat(total);
    asio::buffer_copy(asio::buffer(flat), buffers);
    std::size_t at = 0;
    answerBytes_ = 0;
    while (at < total) {
      note("write");
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(flat.data() + at, total - at), tupled);
      if (ec) co_return ec;
      at += n;
    }
    co_return error_code{};
  }

 private:
  void awaitReadable(std::function<void(error_code)> then) override {
    watcher_ = std::move(then);
    if (watchInFlight_) return;
    watchInFlight_ = true;
    answerBytes_ = 0;  // of the next answer, none yet
    note("read");
    auto self = std::static_pointer_cast<StreamConnection>(shared_from_this());
    stream_.async_read_some(asio::buffer(&watchByte_, 1), [self](error_code ec, std::size_t n) {
      self->watchInFlight_ = false;
      self->answerBytes_ += n;
      if (auto then = std::move(self->watcher_)) {
        self->watcher_ = nullptr;
        then(ec);
        return;
      }
      self->early_ = std::pair{ec, n};
      self->arrived_.cancel();
    });
  }
  void stopWatching() override { watcher_ = nullptr; }
  void shut() override { stream_.close(); }

  void note(std::string kind) { wire_->ops.push_back({std::move(kind), index_, reused, answerBytes_}); }

  beast::test::fail_count& fc_;
  beast::test::stream stream_;
  asio::steady_timer arrived_;
  PeerScript script_;
  std::shared_ptr<Wire> wire_;
  std::size_t index_;
  std::size_t answerBytes_ = 0;
  bool watchInFlight_ = false;
  std::function<void(error_code)> watcher_;
  std::optional<std::pair<error_code, std::size_t>> early_;
  char watchByte_ = 0;
};

struct Outcome {
  std::optional<std::string> failure;  // the call's, or the streamed body's
  int status = 0;
  std::string body;
  bool truncated = false;
};

// One client on one io_context that this thread runs, its connections over
// in-memory streams whose peers follow the scripts in turn.
class Rig {
 public:
  Rig(ClientOptions options, std::deque<PeerScript> scripts, std::size_t readSize, std::size_t writeSize)
      : scripts_(std::move(scripts)) {
    auto connector = [this, readSize, writeSize](const asio::any_io_executor&, asio::ssl::context*) {
      PeerScript script;
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      auto conn =
          std::make_shared<StreamConnection>(ioc_, *fc_, readSize, writeSize, std::move(script), wire, made_.size());
      made_.push_back(conn);
      return conn;
    };
    client_ = std::make_unique<NetClient>(ioc_, options, std::vector<asio::io_context*>{}, connector);
  }
  ~Rig() {
    client_.reset();
    ioc_.restart();
    ioc_.poll();
  }

  // From here on the nth operation fails, and every one after it.
  void FailAt(std::size_t n) { fc_.emplace(n); }

  // Runs the call until it ends; none: it hung.
  std::optional<Outcome> Run(const ClientRequest& request, bool streamed) {
    std::optional<Outcome> out;
    asio::co_spawn(ioc_, call(*client_, request, streamed),
                   [&out](std::exception_ptr, Outcome o) { out = std::move(o); });
    ioc_.restart();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!out && !ioc_.stopped() && std::chrono::steady_clock::now() < until) ioc_.run_one_for(10ms);
    // What the call left behind (closed connections' pending reads) runs.
    ioc_.restart();
    ioc_.poll();
    return out;
  }

  // The connections made so far that something (the pool) still holds.
  std::vector<std::size_t> Held() const {
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < made_.size(); ++i)
      if (auto c = made_[i].lock(); c && c->IsOpen()) held.push_back(i);
    return held;
  }
  std::size_t Made() const { return made_.size(); }

  std::shared_ptr<Wire> wire = std::make_shared<Wire>();

 private:
  static asio::awaitable<Outcome> call(NetClient& client, ClientRequest request, bool streamed) {
    Outcome out;
    if (!streamed) {
      auto res = co_await client.Do(std::move(request));
      if (!res.Ok()) {
        out.failure = *res.error;
        co_return out;
      }
      co_return Outcome{std::nullopt, res.value.status, std::move(res.value.body), res.value.bodyTruncated};
    }
    auto opened = co_await client.Open(std::move(request));
    if (!opened.Ok()) {
      out.failure = *opened.error;
      co_return out;
    }
    out.status = opened.value.Status();
    for (;;) {
      auto piece = co_await opened.value.Read();
      if (!piece.Ok()) {
        out.failure = *piece.error;
        out.truncated = true;
        break;
      }
      if (piece.value.empty()) break;
      out.body += piece.value;
    }
    co_return out;
  }

  // Outlives the streams that count with it.
  std::optional<beast::test::fail_count> fc_{std::in_place, SIZE_MAX};
  asio::io_context ioc_;
  std::deque<PeerScript> scripts_;
  std::vector<std::weak_ptr<StreamConnection>> made_;
  std::unique_ptr<NetClient> client_;
};

std::string Answer(std::string_view status, std::string_view fields, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

std::string WithLength(std::string_view body, std::string_view fields = "") {
  return Answer("200 OK", std::string(fields) + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string Chunked(std::string_view body, std::size_t step) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += step) {
    const auto piece = body.substr(at, step);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Hands out `data` in pieces of `step` bytes.
BodyReader PiecesOf(std::string data, std::size_t step) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    auto& [text, pos] = *state;
    const std::size_t n = std::min({step, buf.size(), text.size() - pos});
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    co_return Result<std::size_t>::Success(n);
  };
}

std::string Text(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

struct Scenario {
  std::string name;
  std::string method;
  std::string target;
  std::optional<std::string> body;  // sent whole
  std::string streamedBody;         // or through a reader, in pieces
  std::deque<PeerScript> peers;     // one a connection, in turn
  std::size_t readSize = 7;         // most bytes one read of the client's takes
  std::size_t writeSize = 16;       // and one write
  bool warmUp = false;              // a first call leaves its connection kept
  std::string wantBody;
  std::string wantRequest;  // as the peer read the call's (last) request
};

std::vector<Scenario> Scenarios() {
  const std::string hello = "hello, in-memory world";
  const std::string text = Text(300);
  const std::string form = "name=router&mode=mesh&channel=36";
  const std::string moved = Answer("302 Found", "Location: /api/new\r\nContent-Length: 5\r\n", "moved");
  const std::string zipped = WithLength(testsupport::Gzip(text), "Content-Encoding: gzip\r\n");
  // clang-format off
  return {
      {.name = "get, body of announced length", .method = "GET", .target = "/api/a",
       .peers = {{{WithLength(hello)}}}, .wantBody = hello, .wantRequest = "GET /api/a\n"},
      {.name = "post, whole body written in steps", .method = "POST", .target = "/api/form", .body = form,
       .peers = {{{WithLength("{\"ok\":true}")}}}, .readSize = 16, .writeSize = 8,
       .wantBody = "{\"ok\":true}", .wantRequest = "POST /api/form\n" + form},
      {.name = "put, streamed body, chunked answer", .method = "PUT", .target = "/api/up",
       .streamedBody = text.substr(0, 200), .peers = {{{Chunked(hello, 5)}}}, .readSize = 9, .writeSize = 32,
       .wantBody = hello, .wantRequest = "PUT /api/up\n" + text.substr(0, 200)},
      {.name = "get, body until the peer closes", .method = "GET", .target = "/api/close",
       .peers = {{{Answer("200 OK", "Connection: close\r\n", hello)}, true}}, .readSize = 5,
       .wantBody = hello, .wantRequest = "GET /api/close\n"},
      {.name = "get on a kept connection", .method = "GET", .target = "/api/again",
       .peers = {{{WithLength("first"), WithLength(hello)}}}, .warmUp = true,
       .wantBody = hello, .wantRequest = "GET /api/again\n"},
      {.name = "redirect followed on its connection", .method = "GET", .target = "/api/old",
       .peers = {{{moved, WithLength(hello)}}}, .readSize = 6, .wantBody = hello, .wantRequest = "GET /api/new\n"},
      {.name = "gzip body", .method = "GET", .target = "/api/zipped", .peers = {{{zipped}}}, .readSize = 97,
       .wantBody = text, .wantRequest = "GET /api/zipped\n"},
  };
  // clang-format on
}

ClientRequest RequestOf(const Scenario& s) {
  ClientRequest r{s.method, BASE + s.target, {}, s.body, nullptr};
  if (!s.streamedBody.empty()) r.bodyReader = PiecesOf(s.streamedBody, 50);
  return r;
}

ClientOptions Options() {
  ClientOptions o;
  o.maxRedirects = 3;
  o.maxIdlePerHost = 4;
  return o;
}

// What a call says when `failed` was the first operation to fail; a
// streamed body that breaks off says only why.
std::string ReasonFor(const Op& failed, const std::string& method, bool inBody) {
  if (inBody) return INJECTED;
  const std::string dial = "dial tcp router.test:8080: connect: " + INJECTED;
  if (failed.kind == "connect") return dial;
  // Nothing of an answer on a kept connection: sent again, on a new one.
  if (failed.reused && failed.answerBytes == 0 && method == "GET") return dial;
  if (failed.kind == "write") return "write: " + INJECTED;
  return "read: " + INJECTED;
}

std::string Trail(const std::vector<Op>& ops) {
  std::string out;
  for (const Op& op : ops) out += op.kind + "@" + std::to_string(op.connection) + " ";
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

TEST(CallStreamTest, AFailureAtEveryStepEndsTheCallAndTheFirstRunThroughIsExact) {
  for (const Scenario& s : Scenarios()) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(s.name + (streamed ? " (Open)" : " (Do)"));
      const std::string prefix = (s.method == "GET"    ? "Get"
                                  : s.method == "POST" ? "Post"
                                                       : "Put") +
                                 std::string(" \"") + BASE + s.target + "\": ";
      std::set<std::string> failedKinds;
      bool failedBeforeHead = false, failedInBody = false;
      bool through = false;
      for (std::size_t n = 1; n <= 400 && !through; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        Rig rig(Options(), s.peers, s.readSize, s.writeSize);
        if (s.warmUp) {
          auto first = rig.Run(RequestOf(s), false);
          ASSERT_TRUE(first && !first->failure && first->body == "first");
          ASSERT_EQ(rig.Held().size(), 1u);
          rig.wire->ops.clear();
        }
        rig.FailAt(n);
        auto out = rig.Run(RequestOf(s), streamed);
        ASSERT_TRUE(out) << "the call never ended; operations: " << Trail(rig.wire->ops);
        const auto& ops = rig.wire->ops;
        if (!out->failure && !out->truncated && n > ops.size()) {
          // Nothing failed: this run got through.
          through = true;
          EXPECT_EQ(out->status, 200);
          EXPECT_TRUE(out->body == s.wantBody) << out->body;
          ASSERT_FALSE(rig.wire->requests.empty());
          EXPECT_EQ(rig.wire->requests.back(), s.wantRequest);
          EXPECT_LE(rig.Held().size(), 1u);
          continue;
        }
        // A run whose failure came only once the answer was whole gets
        // through as well; any other must say it failed.
        if (n > ops.size()) {
          ADD_FAILURE() << "no operation failed, yet the call did";
          continue;
        }
        const Op& failed = ops[n - 1];
        failedKinds.insert(failed.kind);
        if (!out->failure && !out->truncated) {
          // Only the kept connection's watch may fail after a whole answer.
          EXPECT_EQ(n, ops.size());
          EXPECT_EQ(failed.kind, "read");
          EXPECT_TRUE(out->body == s.wantBody) << out->body;
          through = true;
          continue;
        }
        (out->truncated ? failedInBody : failedBeforeHead) = true;
        if (out->failure) {
          const std::string& e = *out->failure;
          EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
          EXPECT_TRUE(EndsWith(e, INJECTED)) << e;
          EXPECT_EQ(e, prefix + ReasonFor(failed, s.method, out->truncated));
        }
        if (out->truncated) {
          EXPECT_EQ(s.wantBody.rfind(out->body, 0), 0u) << "not a prefix of the answer: " << out->body;
          // A body that runs until the close is whole only at the close.
          EXPECT_LE(out->body.size(), s.wantBody.size());
        }
        EXPECT_TRUE(rig.Held().empty()) << "a failed call kept a connection";
      }
      EXPECT_TRUE(through) << "no run got through";
      EXPECT_TRUE(failedBeforeHead && failedInBody);
      EXPECT_TRUE(failedKinds.count("write")) << "no write failed";
      EXPECT_TRUE(failedKinds.count("read")) << "no read failed";
      if (!s.warmUp) EXPECT_TRUE(failedKinds.count("connect")) << "no connect failed";
    }
  }
}

// An idle connection that its peer closes, or writes to, leaves the pool
// at once: the next call never tries it.
TEST(CallStreamTest, AKeptConnectionThePeerClosesOrWritesToIsDropped) {
  struct Case {
    std::string name;
    PeerScript first;
  };
  const std::vector<Case> cases = {
      {"peer closes", {{WithLength("first")}, true}},
      {"peer sends stray bytes", {{WithLength("first")}, false, "stray"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of one byte leave what follows the answer in the stream.
    Rig rig(Options(), {c.first, {{WithLength("second")}}}, 1, 64);
    auto first = rig.Run({"GET", BASE + "/one", {}, std::nullopt, nullptr}, false);
    ASSERT_TRUE(first && !first->failure);
    EXPECT_EQ(first->body, "first");
    EXPECT_TRUE(rig.Held().empty()) << "the pool kept a connection its peer had given up";
    const std::size_t opsBefore = rig.wire->ops.size();
    auto second = rig.Run({"GET", BASE + "/two", {}, std::nullopt, nullptr}, false);
    ASSERT_TRUE(second && !second->failure) << second->failure.value_or("");
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(rig.Made(), 2u);
    for (std::size_t i = opsBefore; i < rig.wire->ops.size(); ++i)
      EXPECT_EQ(rig.wire->ops[i].connection, 1u) << "the dropped connection was used again";
  }
}

// A kept connection that ends with no byte of an answer: GET and HEAD go
// again on a new connection, anything else fails (it may have been done).
TEST(CallStreamTest, OnlyARequestWithoutEffectsIsSentAgainWhenAKeptConnectionDies) {
  struct Case {
    std::string method;
    bool sentAgain;
  };
  for (const Case c : {Case{"GET", true}, Case{"HEAD", true}, Case{"POST", false}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    Rig rig(Options(), {{{WithLength("first"), ""}}, {{WithLength("")}}}, 64, 64);
    auto first = rig.Run({"GET", BASE + "/one", {}, std::nullopt, nullptr}, false);
    ASSERT_TRUE(first && !first->failure);
    auto again = rig.Run({c.method, BASE + "/two", {}, std::nullopt, nullptr}, false);
    ASSERT_TRUE(again);
    ASSERT_EQ(rig.wire->requests.size(), c.sentAgain ? 3u : 2u);
    EXPECT_EQ(rig.Made(), c.sentAgain ? 2u : 1u);
    if (c.sentAgain) {
      EXPECT_FALSE(again->failure) << *again->failure;
      EXPECT_EQ(rig.wire->requests[1], rig.wire->requests[2]);
    } else {
      const std::string name = c.method == "POST" ? "Post" : "Delete";
      EXPECT_EQ(again->failure, name + " \"" + BASE + "/two\": EOF");
    }
    EXPECT_TRUE(rig.Held().size() == (c.sentAgain ? 1u : 0u));
  }
}

}  // namespace
}  // namespace frame::client
