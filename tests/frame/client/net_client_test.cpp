/*
 * Runs an HTTP client against servers on the local machine and checks both sides of each exchange:
 * the result the caller gets, and the method, target, headers, body and connection count the
 * server recorded. Most tests start a server with a handler, build a rig that owns a client and
 * the thread running its io_context, then block on a future until the call's coroutine has
 * finished. Ordinary answers come from the structured test server; broken, endless or early
 * answers are written as raw bytes by a second kind of server. Body readers that are slow, failing
 * or stuck feed the upload tests, and the later tests read answers piece by piece as streams.
 * Server records are complete for a call once it has returned, so tests look at them after the
 * blocking send.
 */
#include "frame/client/net_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/crc.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/gzip.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"

namespace frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the loopback server received.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // Copied from the server's record rather than worked out from the headers, so tests can check
  // the body's coding by itself.
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // Returns the first field whose name matches regardless of case. An absent header gives nullopt
  // while one sent without a value gives "", a difference the X-Empty check depends on.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return std::nullopt;
  }
};

// How the server answers one request.
using Reply = testsupport::Answer;

// Sets the status and body and nothing else; callers add fields such as Location to the Reply they
// get back.
Reply Text(http::status status, std::string body) {
  Reply r;
  r.res.result(status);
  r.res.body() = std::move(body);
  return r;
}

using Handler = std::function<Reply(const Seen&)>;

// Copies everything into owned strings, so a Seen stays usable after the server's record is gone.
// A field that occurs twice becomes two entries.
Seen toSeen(const testsupport::Received& r) {
  Seen seen{std::string(r.request.method_string()), std::string(r.request.target()), r.request.body(), r.chunked, {}};
  for (const auto& field : r.request) seen.headers.emplace_back(field.name_string(), field.value());
  return seen;
}

// The loopback server, seen through this file's request record.
class TestServer {
 public:
  // The handler moves into an adapter that turns each record into a Seen before calling it.
  // Whatever a handler captures by reference has to outlive this server, which is why tests
  // declare such locals ahead of it.
  explicit TestServer(Handler handler)
      : server_([h = std::move(handler)](const testsupport::Received& r) { return h(toSeen(r)); }) {}

  std::string Url(std::string_view target) const { return server_.Base() + std::string(target); }
  int Connections() const { return server_.Connections(); }
  int OpenConnections() const { return server_.OpenConnections(); }
  // Converts the whole record anew on each call and returns it by value. Code that keeps an
  // element from `.back()` must therefore copy it, since the vector is a temporary.
  std::vector<Seen> Requests() const {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) out.push_back(toSeen(r));
    return out;
  }

 private:
  testsupport::LoopbackServer server_;
};

// The client with its own io_context run by its one thread. Tear-down stops
// the io_context first, as the process does at its end.
class ClientRig {
 public:
  // The client is built before the thread starts, and work_ already exists by then, so run() finds
  // a reason to stay even though no call has been made.
  explicit ClientRig(ClientOptions options = Defaults()) : client_(std::make_unique<NetClient>(ioc_, options)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The join comes before the client is destroyed, so no handler can be running inside it at that
  // moment. The join is also required because destroying a joinable std::thread terminates the
  // process. After DestroyClient the last reset finds a null pointer and does nothing.
  ~ClientRig() {
    work_.reset();
    ioc_.stop();
    thread_.join();
    client_.reset();
  }

  static ClientOptions Defaults() {
    ClientOptions o;
    o.overallTimeout = 30s;  // keeps a broken test from hanging
    // RedirectLimits counts on this number: one first request plus ten hops gives the 11 requests
    // it expects.
    o.maxRedirects = 10;
    return o;
  }

  asio::io_context& Context() { return ioc_; }
  NetClient& Client() { return *client_; }
  // Runs on the test's thread while the io_context goes on running, so calls in flight can still
  // deliver their failure. Client() and Send() must not be used afterwards, because client_ is
  // null.
  void DestroyClient() { client_.reset(); }

  // Blocks the calling thread until the coroutine has finished on the rig's thread. Calling it
  // from that thread would deadlock, since nothing would be left to run the coroutine.
  Result<ClientResponse> Send(ClientRequest request) {
    return asio::co_spawn(ioc_, client_->Do(std::move(request)), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  // Keeps run() from returning while no call is pending, for example between the thread's start
  // and the first Send.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  // Held by pointer so that it can be destroyed ahead of the io_context it refers to, either in
  // tear-down or in the middle of a test.
  std::unique_ptr<NetClient> client_;
  std::thread thread_;
};

// The order is method, URL, headers, whole body, body reader. The braced requests throughout the
// tests rely on the same order.
ClientRequest Get(std::string url) { return ClientRequest{"GET", std::move(url), {}, std::nullopt, nullptr}; }

// Stops at the first match, so a repeated field such as Set-Cookie has to be collected by looping
// over the headers.
std::optional<std::string> ResponseHeader(const ClientResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

// A gzip member holding `text` in one stored deflate block.
std::string Gzip(const std::string& text) {
  // The fixed ten-byte gzip header: two magic bytes, method 8 for deflate, no flags and no
  // modification time.
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  // A stored block gives its length in 16 bits, so `text` must not exceed 65535 bytes; beyond that
  // the length would no longer match the data.
  const auto len = static_cast<std::uint16_t>(text.size());
  // Marks the block as the last one and as stored, meaning the text follows uncompressed.
  out += '\x01';
  // The length goes out low byte first, followed by its ones' complement, which a decoder compares
  // with it. A text of 30 bytes gives 1e 00 e1 ff.
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xff);
  out += static_cast<char>((~len >> 8) & 0xff);
  out += text;
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  // The gzip trailer holds the CRC-32 and the size of the uncompressed text, four bytes each, low
  // byte first. A decoder that checks them rejects the member if either is wrong.
  for (std::uint32_t v : {crc.checksum(), static_cast<std::uint32_t>(text.size())})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Pattern bytes, so that a lost or repeated piece shows.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  // The letters step by 7 and so repeat after 26 bytes; `i / 4096` shifts them by one more in each
  // 4096-byte block. Index 0 gives 'a', index 1 gives 'h', and index 4096 gives 'v' where 'u'
  // would stand without the shift. The shift makes a lost stretch of 26 bytes show up in what
  // follows it.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Hands out `data` in pieces of at most `step` bytes, pausing on a timer
// before each one as a slow upstream would.
BodyReader SlowReader(std::string data, std::size_t step, std::chrono::milliseconds pause = 1ms) {
  // Shared, so that copies of the reader continue from one position and the data lives as long as
  // the last copy.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  // The coroutine reaches its captures through the closure, so the reader object must stay alive
  // until a started read has finished.
  return [state, step, pause](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    auto& [text, pos] = *state;
    // The smallest of step, buffer space and remaining data. "streamed" with step 3 comes out as
    // 3, 3 and 2 bytes; the next call finds nothing left and returns 0, which marks the end of the
    // body.
    std::size_t n = std::min({step, buf.size(), text.size() - pos});
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    co_return Result<std::size_t>::Success(n);
  };
}

// Answers "<method> <target> <body>".
Reply EchoRequest(const Seen& seen) {
  // The space before the body is written even when the body is empty, which is why tests expect
  // texts such as "GET /n " with a trailing space.
  return Text(http::status::ok, seen.method + " " + seen.target + " " + seen.body);
}

TEST(NetClientTest, MethodsRoundTripWithOnlyTheCallersHeaders) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentLength;  // as the server saw it
  };
  // The expected lengths are the byte counts of the bodies: `a=1&b=2` has 7, `{"name":"n"}` has
  // 12. Without a body, POST still announces 0 while GET and DELETE send no length at all.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt},
      {"POST", "a=1&b=2", "7"},
      {"POST", std::nullopt, "0"},  // a body-carrying method without body still says so
      {"PUT", "{\"x\":1}", "7"},
      {"PATCH", "{\"name\":\"n\"}", "12"},
      {"DELETE", std::nullopt, std::nullopt},
      {"DELETE", "gone", "4"},
  };
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    auto res = rig.Send({c.method, server.Url("/pelix/api/v1/x?page=1"), {}, c.body, nullptr});
    // The text after << is evaluated only when the check fails, so the error is dereferenced only
    // when the result is a failure.
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.status, 200);
    EXPECT_EQ(res.value.body, c.method + " /pelix/api/v1/x?page=1 " + c.body.value_or(""));
    EXPECT_FALSE(res.value.bodyTruncated);
    // Calls go out one at a time, so the last record belongs to this case.
    const Seen seen = server.Requests().back();
    // Compares optionals, so a nullopt case demands that the header is absent; a length of "0"
    // would not pass for it.
    EXPECT_EQ(seen.Header("Content-Length"), c.contentLength);
    EXPECT_FALSE(seen.chunked);
    // No form type, no Accept, no Expect, no User-Agent that the caller did not ask for.
    for (const char* name : {"Content-Type", "Accept", "Expect", "User-Agent"})
      EXPECT_EQ(seen.Header(name), std::nullopt) << name;
  }
}

TEST(NetClientTest, HeadersTravelBothWaysAndTheStatusPassesThrough) {
  TestServer server([](const Seen& s) {
    Reply r = Text(http::status::created, "{}");
    r.res.insert("X-Back", "got " + s.Header("X-One").value_or("?"));
    // insert() adds a second field of the same name where set() would replace the first, so the
    // answer really carries two cookies.
    r.res.insert("Set-Cookie", "a=1");
    r.res.insert("Set-Cookie", "b=2");
    return r;
  });
  ClientRig rig;
  auto res = rig.Send({"POST",
                       server.Url("/h"),
                       {{"X-One", "first value"}, {"Content-Type", "application/json"}, {"X-Empty", ""}},
                       std::string("{}"),
                       nullptr});
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 201);
  EXPECT_EQ(ResponseHeader(res.value, "X-Back"), "got first value");
  std::vector<std::string> cookies;
  // Walks all headers because both cookies must survive, separately and in order.
  for (const auto& [n, v] : res.value.headers)
    if (n == "Set-Cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  const Seen seen = server.Requests().back();
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // A header with an empty value must be sent as such; a client that dropped it would give nullopt
  // here.
  EXPECT_EQ(seen.Header("X-Empty"), "");
}

TEST(NetClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  // CR LF ends a header line in HTTP/1.1, so this value written as it stands would turn into a
  // second header field.
  auto res = rig.Send({"GET", server.Url("/"), {{"X-Bad", "a\r\nX-Injected: 1"}}, std::nullopt, nullptr});
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error->find("invalid header"), std::string::npos) << *res.error;
  // An empty record shows that the client itself refused the request, rather than the server
  // having turned it down.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(NetClientTest, StreamedBodyArrivesWholeInChunkedCoding) {
  struct Case {
    std::string method;
    std::size_t size;
    std::size_t step;
  };
  // Pieces smaller and larger than the client's own buffer.
  const std::vector<Case> cases = {{"PUT", 5 * 1024 * 1024 + 17, 100 * 1024}, {"POST", 300 * 1024, 1000}};
  // Answers with the number of body bytes received, so the client's result alone already shows
  // whether the upload was complete.
  TestServer server([](const Seen& s) { return Text(http::status::ok, std::to_string(s.body.size())); });
  ClientRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string data = Pattern(c.size);
    auto res = rig.Send({c.method,
                         server.Url("/upload"),
                         {{"Content-Type", "application/octet-stream"}},
                         std::nullopt,
                         SlowReader(data, c.step)});
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.body, std::to_string(c.size));
    const Seen seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_TRUE(seen.chunked);
    // Chunked coding and a Content-Length exclude each other, and the client cannot know the
    // length of a streamed body in advance.
    EXPECT_EQ(seen.Header("Content-Length"), std::nullopt);
    EXPECT_EQ(seen.Header("Expect"), std::nullopt);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than two bodies of
    // several megabytes.
    EXPECT_TRUE(seen.body == data) << "body differs, size " << seen.body.size();
  }
}

TEST(NetClientTest, EmptyStreamedBodyIsSentAsNoBody) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  for (std::string method : {"POST", "DELETE"}) {
    // The reader returns 0 on its first call. The client has to learn this before it sends the
    // request head, because the head already states how the body is coded.
    auto res = rig.Send({method, server.Url("/e"), {}, std::nullopt, SlowReader("", 10)});
    ASSERT_TRUE(res.Ok()) << *res.error;
    const Seen seen = server.Requests().back();
    EXPECT_FALSE(seen.chunked) << method;
    // The same rule as for a request given no body: POST announces a length of 0, DELETE announces
    // none.
    EXPECT_EQ(seen.Header("Content-Length"), method == "POST" ? std::optional<std::string>("0") : std::nullopt);
  }
}

TEST(NetClientTest, BodyReaderFailureFailsTheRequest) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  // The value is the zero-based read that fails: 0 fails the first read, 3 lets three reads of up
  // to 1000 bytes through and fails the fourth.
  for (int failAt : {0, 3}) {  // before anything was sent, and part-way
    SCOPED_TRACE(failAt);
    // Shared, so that the count holds even if the reader is copied on its way into the client.
    auto calls = std::make_shared<int>(0);
    BodyReader reader = [calls, failAt](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
      if ((*calls)++ == failAt) co_return Result<std::size_t>::Failure("upstream body broke");
      std::memset(buf.data(), 'x', std::min<std::size_t>(buf.size(), 1000));
      co_return Result<std::size_t>::Success(std::min<std::size_t>(buf.size(), 1000));
    };
    auto res = rig.Send({"PUT", server.Url("/u"), {}, std::nullopt, reader});
    ASSERT_FALSE(res.Ok());
    EXPECT_NE(res.error->find("upstream body broke"), std::string::npos) << *res.error;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // message starts with the method written as "Put" and the quoted URL, and the reader's own
    // reason follows.
    EXPECT_EQ(res.error->rfind("Put \"" + server.Url("/u") + "\": ", 0), 0u) << *res.error;
  }
}

// A body whose first piece comes at once and whose second never does: the
// read waits until it is cancelled, and notes how it ended.
struct StuckBody {
  // Set before the wait and cleared after it. If it were still true once the call has returned,
  // the client would have left a read running on a body its caller may already have given up.
  bool inRead = false;
  // Stays false if the wait ends for another reason than cancellation, such as the timer running
  // out.
  bool cancelled = false;
  // Two calls are expected: the one that delivers the first piece and the one that gets stuck.
  int calls = 0;
};

BodyReader StuckReader(std::shared_ptr<StuckBody> state) {
  return [state](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    if (state->calls++ == 0) {
      // The first read succeeds with up to 1000 bytes, so the client has body data to send before
      // the next read blocks.
      std::memset(buf.data(), 'x', std::min<std::size_t>(buf.size(), 1000));
      co_return Result<std::size_t>::Success(std::min<std::size_t>(buf.size(), 1000));
    }
    state->inRead = true;
    // An hour stands in for never: within a test, only a cancellation can end this wait.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple hands the cancellation over as an error code instead of an exception, so the lines
    // below still run and note how the read ended.
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    state->cancelled = ec == asio::error::operation_aborted;
    state->inRead = false;
    co_return Result<std::size_t>::Failure("cancelled");
  };
}

// Reads a request head and then neither reads nor answers.
asio::awaitable<void> HeadThenSilence(testsupport::RawServer&, testsupport::RawServer::Peer& p) {
  std::string head = co_await testsupport::RawServer::ReadHead(p);
  // An empty head is taken as no request, and the session ends without waiting.
  if (head.empty()) co_return;
  // Holds the connection open until the client closes it, so the call has to be ended by the
  // client's own limit.
  co_await testsupport::RawServer::UntilClosed(p);
}

// Reads a request head and answers 400 at once, before any of the body.
testsupport::RawServer::Session RefuseAtOnce(std::string extraHeader, bool thenClose) {
  return [extraHeader, thenClose](testsupport::RawServer&, testsupport::RawServer::Peer& p) -> asio::awaitable<void> {
    std::string head = co_await testsupport::RawServer::ReadHead(p);
    if (head.empty()) co_return;
    // extraHeader has to bring its own line end, because the CR LF after it is the blank line that
    // closes the head. "refused" is the 7 bytes announced.
    std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 7\r\n" + extraHeader + "\r\nrefused";
    co_await testsupport::RawServer::Write(p, answer);
    // Without thenClose the connection stays open after the answer, so the client must stop the
    // upload because of the answer and not because of a close.
    if (!thenClose) co_await testsupport::RawServer::UntilClosed(p);
  };
}

// The transfer ends while the caller's body is still awaited: the read in
// flight is cancelled and the call returns only once it has.
TEST(NetClientTest, TransferEndingFirstCancelsTheBodyReadAndWaitsForIt) {
  struct Case {
    std::string name;
    testsupport::RawServer::Session backend;
    std::optional<int> status;  // nullopt: a failure
  };
  const std::vector<Case> cases = {
      {"time-out", HeadThenSilence, std::nullopt},
      {"early answer, backend reads on", RefuseAtOnce("", false), 400},
      {"early answer, backend closes", RefuseAtOnce("Connection: close\r\n", true), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawServer server(c.backend);
    ClientOptions options;
    // Cases that expect an answer get a limit far above what they need, so the early 400 ends the
    // transfer; the time-out case relies on 300 ms running out.
    options.overallTimeout = c.status ? 30s : 300ms;
    ClientRig rig(options);
    auto body = std::make_shared<StuckBody>();
    auto res = rig.Send({"POST", server.Base() + "/up", {}, std::nullopt, StuckReader(body)});
    if (c.status) {
      ASSERT_TRUE(res.Ok()) << *res.error;
      EXPECT_EQ(res.value.status, *c.status);
      EXPECT_EQ(res.value.body, "refused");
    } else {
      ASSERT_FALSE(res.Ok());
      EXPECT_NE(res.error->find("Timeout"), std::string::npos) << *res.error;
    }
    // The second read must have started, otherwise there would have been nothing to cancel and the
    // two checks below would mean little.
    EXPECT_EQ(body->calls, 2);
    EXPECT_TRUE(body->cancelled);
    EXPECT_FALSE(body->inRead) << "the call returned while its body was still being read";
  }
}

TEST(NetClientTest, GzipIsAskedForAndDecodedOnlyWhenTheCallerLeftEncodingAlone) {
  const std::string text = "{\"result\":\"compressed answer\"}";
  TestServer server([&](const Seen& s) {
    Reply r;
    // The server compresses only on request, so the form of its answer also shows whether the
    // client asked for gzip.
    if (s.Header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      r.res.body() = Gzip(text);
      r.res.set(http::field::content_encoding, "gzip");
    } else {
      r.res.body() = text;
    }
    return r;
  });
  struct Case {
    std::string name;
    bool gzipOption;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> sentEncoding;
    std::string body;
    std::optional<std::string> contentEncoding;
  };
  // When the client asks on its own, it decodes the body and drops Content-Encoding. When the
  // caller sent Accept-Encoding, even with the same value, the compressed bytes and the header are
  // passed on untouched. With the option off, nothing is asked for.
  const std::vector<Case> cases = {
      {"transparent", true, {}, "gzip", text, std::nullopt},
      {"caller asks itself", true, {{"Accept-Encoding", "gzip"}}, "gzip", Gzip(text), "gzip"},
      {"switched off", false, {}, std::nullopt, text, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = ClientRig::Defaults();
    options.gzip = c.gzipOption;
    ClientRig rig(options);
    auto res = rig.Send({"GET", server.Url("/z"), c.headers, std::nullopt, nullptr});
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), c.sentEncoding);
    EXPECT_EQ(res.value.body, c.body);
    EXPECT_EQ(ResponseHeader(res.value, "Content-Encoding"), c.contentEncoding);
    // A decoded body no longer has the length the server announced.
    EXPECT_EQ(ResponseHeader(res.value, "Content-Length").has_value(), c.body != text || !c.gzipOption) << c.name;
  }
}

// Maps three targets to redirects and answers any other with the method and target it was asked
// with, which shows where a chain ended and how it got there.
Reply Redirects(const Seen& s) {
  auto redirect = [](http::status status, std::string to) {
    Reply r = Text(status, "moving");
    r.res.set(http::field::location, to);
    return r;
  };
  // The Location is a bare path, so the client has to complete it from the URL of the request.
  if (s.target == "/old") return redirect(http::status::found, "/new");
  if (s.target == "/form") return redirect(http::status::see_other, "/new");
  // Points to itself, so only the client's redirect limit ends the chain.
  if (s.target == "/loop") return redirect(http::status::found, "/loop");
  return Text(http::status::ok, s.method + " at " + s.target);
}

TEST(NetClientTest, RedirectsAreFollowedAndTheFinalAnswerReturned) {
  TestServer server(Redirects);
  ClientRig rig;
  auto res = rig.Send(Get(server.Url("/old")));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, "GET at /new");
  // The headers must be those of the final answer alone; a Location here would have leaked from
  // the 302 before it.
  EXPECT_EQ(ResponseHeader(res.value, "Location"), std::nullopt);

  // 303 turns a POST into a GET of the new place.
  res = rig.Send({"POST", server.Url("/form"), {}, std::string("x=1"), nullptr});
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.body, "GET at /new");
}

TEST(NetClientTest, RedirectLimits) {
  TestServer server(Redirects);
  {
    // Uses the default options and thus a limit of ten redirects.
    ClientRig rig;
    auto res = rig.Send(Get(server.Url("/loop")));
    ASSERT_FALSE(res.Ok());
    EXPECT_NE(res.error->find("redirect"), std::string::npos) << *res.error;
    EXPECT_EQ(server.Requests().size(), 11u);  // the first request and ten redirects
    // The failure names the request the caller made, not the last hop.
    res = rig.Send({"POST", server.Url("/loop"), {}, std::string("x=1"), nullptr});
    ASSERT_FALSE(res.Ok());
    EXPECT_EQ(res.error->rfind("Post \"" + server.Url("/loop") + "\": stopped after 10 redirects", 0), 0u)
        << *res.error;
  }
  ClientOptions options = ClientRig::Defaults();
  // Zero means that redirects are not followed at all: the 302 is handed back as a successful
  // result. That differs from a limit above zero being exceeded, which is a failure.
  options.maxRedirects = 0;
  ClientRig rig(options);
  auto res = rig.Send(Get(server.Url("/old")));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 302);
  EXPECT_EQ(ResponseHeader(res.value, "Location"), "/new");
}

// The failure text names the request, its query masked: it goes to logs.
TEST(NetClientTest, ConnectionRefusedIsAFailureNamingTheRequest) {
  std::string url;
  {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number on which nothing listens, so the connection is refused.
    tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/x";
  }
  ClientRig rig;
  auto res = rig.Send(Get(url + "?q=1&token=s3cr3t"));
  ASSERT_FALSE(res.Ok());
  // The value of `token` is replaced by an asterisk while `q=1` stays readable, and the rest of
  // the URL is kept as the caller wrote it.
  EXPECT_EQ(res.error->rfind("Get \"" + url + "?q=1&token=*\": ", 0), 0u) << *res.error;
  EXPECT_NE(res.error->find("connect"), std::string::npos) << *res.error;
}

TEST(NetClientTest, UnusableUrlsAreFailures) {
  ClientRig rig;
  // In turn: two URLs run together so that the port is not a number, text without a scheme, a
  // scheme other than HTTP, and a port above 65535.
  for (std::string url : {"http://127.0.0.1:1http://127.0.0.1/pelix/api/v1/x", "not a url at all",
                          "ftp://127.0.0.1/file", "http://127.0.0.1:99999/"}) {
    auto res = rig.Send(Get(url));
    ASSERT_FALSE(res.Ok()) << url;
    // The text must be longer than the prefix naming the request, which means that some reason
    // follows it.
    EXPECT_GT(res.error->size(), ("Get \"" + url + "\": ").size()) << *res.error;
  }
}

TEST(NetClientTest, OverallTimeoutEndsASilentServer) {
  TestServer server([](const Seen&) {
    Reply r;
    // A stalling reply without raw text gives the client nothing to read, so the call ends only
    // through its time limit.
    r.stall = true;
    return r;
  });
  ClientOptions options;
  options.overallTimeout = 500ms;
  ClientRig rig(options);
  auto res = rig.Send(Get(server.Url("/slow")));
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error->find("Timeout"), std::string::npos) << *res.error;
}

TEST(NetClientTest, TimeoutWhileReadingTheBodyKeepsWhatArrived) {
  TestServer server([](const Seen&) {
    Reply r;
    r.stall = true;
    // Announces 100 body bytes but sends 10 and then stalls, so the time-out strikes after the
    // headers are complete.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Part: yes\r\n\r\n0123456789";
    return r;
  });
  ClientOptions options;
  options.overallTimeout = 500ms;
  ClientRig rig(options);
  auto res = rig.Send(Get(server.Url("/part")));
  // Once the headers have arrived, a time-out no longer fails the call: the result is a success
  // marked as truncated. A server that stays silent from the start gives a failure instead.
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, "0123456789");
  EXPECT_TRUE(res.value.bodyTruncated);
  EXPECT_EQ(ResponseHeader(res.value, "X-Part"), "yes");
}

TEST(NetClientTest, ResponseHeaderTimeout) {
  TestServer server([](const Seen& s) {
    // One server plays both parts: silent for the first call and prompt for the upload, so the
    // same client and limit are tested both ways.
    if (s.target == "/silent") {
      Reply r;
      r.stall = true;
      return r;
    }
    return EchoRequest(s);
  });
  ClientOptions options;
  options.responseHeaderTimeout = 500ms;
  ClientRig rig(options);
  auto res = rig.Send(Get(server.Url("/silent")));
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error->find("timeout awaiting response headers"), std::string::npos) << *res.error;
  // A streamed upload slower than the limit (about one second) is not cut
  // off: the wait starts once the body is out.
  res = rig.Send({"PUT", server.Url("/up"), {}, std::nullopt, SlowReader(Pattern(100 * 1024), 1024, 10ms)});
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 200);
}

// Of the two limits on a silent backend, the one that ends first names the
// failure; the overall limit starts first, so it wins a tie.
TEST(NetClientTest, SilentBackendFailsByTheFirstLimit) {
  TestServer server([](const Seen&) {
    Reply r;
    r.stall = true;
    return r;
  });
  struct Case {
    // An overall limit of 0 ms means no limit: the first case must end by the header limit and not
    // at once.
    std::chrono::milliseconds overall, header;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {0ms, 300ms, "timeout awaiting response headers"},
      {5s, 300ms, "timeout awaiting response headers"},
      {300ms, 300ms, "Timeout was reached"},
      {300ms, 5s, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " " + std::to_string(c.overall.count()) + "/" + std::to_string(c.header.count()));
    ClientOptions options;
    options.overallTimeout = c.overall;
    options.responseHeaderTimeout = c.header;
    ClientRig rig(options);
    const auto start = std::chrono::steady_clock::now();
    auto res = rig.Send(Get(server.Url("/silent")));
    ASSERT_FALSE(res.Ok());
    EXPECT_NE(res.error->find(c.reason), std::string::npos) << *res.error;
    // Four seconds lie between the 300 ms limits and the 5 s ones, so passing shows that the
    // shorter limit ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

// Two loops, one thread each, share the client: every call runs on its
// caller's loop, with that loop's own connections.
TEST(NetClientTest, ManyConcurrentRequestsFromTwoLoopsAllComplete) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  // This context is never run here, so a call that depended on it would not complete.
  asio::io_context own;
  std::array<asio::io_context, 2> loops;
  NetClient client(own, ClientRig::Defaults(), {&loops[0], &loops[1]});
  constexpr int COUNT = 50;
  std::vector<std::future<Result<ClientResponse>>> futures;
  for (int i = 0; i < COUNT; ++i) {
    // Odd numbers are GETs on the second loop, even ones are POSTs on the first, so each loop
    // carries 25 requests of one method.
    ClientRequest req =
        i % 2 ? Get(server.Url("/n/" + std::to_string(i)))
              : ClientRequest{"POST", server.Url("/n/" + std::to_string(i)), {}, std::string("b"), nullptr};
    // All calls are queued before either loop runs, so each loop starts with its full load
    // waiting.
    futures.push_back(asio::co_spawn(loops[i % 2], client.Do(std::move(req)), asio::use_future));
  }
  // Kept connections wait with a read pending: the loops never run out of
  // work, they are stopped once every answer is in.
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });
  std::vector<Result<ClientResponse>> answers;
  // Answers are collected in the order of the calls, whatever order they finish in. The loops must
  // still be running here, or get() would wait for a call that nobody drives.
  for (auto& f : futures) answers.push_back(f.get());
  for (auto& loop : loops) loop.stop();
  // Both threads must have ended before the client and the loops are destroyed at the end of the
  // test.
  for (auto& t : threads) t.join();
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(answers[i].Ok()) << *answers[i].error;
    EXPECT_EQ(answers[i].value.body,
              (i % 2 ? "GET /n/" + std::to_string(i) + " " : "POST /n/" + std::to_string(i) + " b"));
  }
  // Exactly one record per call: no request was lost and none was sent twice.
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(COUNT));
}

TEST(NetClientTest, CallerResumesOnItsOwnExecutor) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  // A context that is not among the client's loops and that the test thread runs itself, whereas
  // the client works on the rig's thread.
  asio::io_context callers;
  auto future = asio::co_spawn(
      callers,
      [&]() -> asio::awaitable<bool> {
        ClientRequest request = Get(server.Url("/mine"));
        auto res = co_await rig.Client().Do(std::move(request));
        // Evaluated after the co_await, so it tells on which context the caller was resumed;
        // resuming on the rig's thread would make it false.
        co_return res.Ok() && callers.get_executor().running_in_this_thread();
      },
      asio::use_future);
  // run() returns as soon as the context has no work left, so a pending call has to count as work
  // on the caller's context until it completes.
  callers.run();
  // Polls without waiting, so a call that was abandoned shows as a failed check instead of
  // blocking the test in get().
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the caller's context ran out of work too early";
  EXPECT_TRUE(future.get());
}

// A call made on one of the client's loops runs there, whatever the kind
// of executor on it: the client's own io_context never runs here, and each
// loop keeps its own connections.
TEST(NetClientTest, CallsOnTheClientsLoopsRunOnThem) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  asio::io_context own, first, second;
  NetClient client(own, ClientRig::Defaults(), {&first, &second});
  for (bool strand : {true, false})
    for (asio::io_context* loop : {&first, &second}) {
      SCOPED_TRACE(strand ? "on a strand" : "on the loop's executor");
      // Both choices are wrapped in any_io_executor to give the conditional one type. The client
      // then has to recognise its loop from behind that wrapper and, in one case, a strand as
      // well.
      auto ex = strand ? asio::any_io_executor(asio::make_strand(*loop)) : asio::any_io_executor(loop->get_executor());
      auto future = asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<bool> {
            auto res = co_await client.Do(Get(server.Url("/on-loop")));
            co_return res.Ok() && res.value.body == "GET /on-loop ";
          },
          asio::use_future);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // The test thread drives the loop itself, one handler at a time. It gives up when the loop
      // runs out of work or ten seconds have passed, so a call that went to another loop fails the
      // check instead of hanging.
      while (future.wait_for(0s) != std::future_status::ready && !loop->stopped() &&
             std::chrono::steady_clock::now() < deadline)
        loop->run_one_for(100ms);
      // A loop that ran out of work stays stopped, and later run calls would return at once; the
      // restart prepares it for the second round.
      loop->restart();
      ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the call did not run on its caller's loop";
      EXPECT_TRUE(future.get());
    }
  // Two kinds of executor on two loops make four calls, so two of them must have found a
  // connection kept from the first round.
  EXPECT_EQ(server.Connections(), 2) << "one connection per loop, each kept for its later calls";
}

TEST(NetClientTest, ConnectionsAreReused) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientRig rig;
  for (int i = 0; i < 10; ++i) {
    // GETs and PUTs alternate, so a connection that carried a body must also serve a request
    // without one, and the other way round.
    auto res =
        rig.Send(i % 2 ? Get(server.Url("/r")) : ClientRequest{"PUT", server.Url("/r"), {}, std::string("v"), nullptr});
    ASSERT_TRUE(res.Ok()) << *res.error;
  }
  EXPECT_EQ(server.Requests().size(), 10u);
  EXPECT_LT(server.Connections(), 10);
}

// Spellings of one origin share its idle connections, whichever comes first.
TEST(NetClientTest, SpellingsOfOneOriginShareItsConnections) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  const std::string base = server.Url("");
  // Takes the colon along with the number, so it can be appended directly to a host.
  const std::string port = base.substr(base.rfind(':'));
  ClientRig rig;
  // The spellings differ in the case of the scheme and in a user part. The plain one occurs again
  // in the third place, so going back to an earlier spelling is covered too.
  for (const std::string& origin : {base, "HTTP://127.0.0.1" + port, base, "http://user@127.0.0.1" + port})
    for (const char* path : {"/a", "?q=1", "/b#f"}) {
      SCOPED_TRACE(origin + path);
      auto res = rig.Send(Get(origin + path));
      ASSERT_TRUE(res.Ok()) << *res.error;
    }
  // Four origins times three paths. One path is a query directly after the port and another
  // carries a fragment, and neither may lead to a separate connection.
  EXPECT_EQ(server.Requests().size(), 12u);
  EXPECT_EQ(server.Connections(), 1);
}

// Completes `count` GETs to `url` at once, all in flight together.
void SendTogether(ClientRig& rig, const std::string& url, int count) {
  // A failed ASSERT below leaves this helper but not the test that called it, which goes on with
  // its next statement.
  std::vector<std::future<Result<ClientResponse>>> futures;
  for (int i = 0; i < count; ++i)
    futures.push_back(asio::co_spawn(rig.Context(), rig.Client().Do(Get(url)), asio::use_future));
  for (auto& f : futures) {
    auto res = f.get();
    ASSERT_TRUE(res.Ok()) << *res.error;
  }
}

TEST(NetClientTest, AConcurrentBatchKeepsItsConnectionsForTheNext) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientOptions options = ClientRig::Defaults();
  // Well above the batch size of 16, so the cap on idle connections does not close any between the
  // batches.
  options.maxIdlePerHost = 64;
  ClientRig rig(options);
  SendTogether(rig, server.Url("/a"), 16);
  // The first batch may have needed fewer than 16 (a call can end before
  // another starts); the second then opens only what it lacks.
  SendTogether(rig, server.Url("/b"), 16);
  // At most 16 calls are in flight at once, so reuse keeps the total at 16 or fewer, while two
  // batches without it could open up to 32.
  EXPECT_LE(server.Connections(), 16) << "the second batch did not reuse the first one's connections";
}

TEST(NetClientTest, EachHostHasItsOwnIdleConnections) {
  TestServer a([](const Seen& s) { return EchoRequest(s); });
  TestServer b([](const Seen& s) { return EchoRequest(s); });
  ClientOptions options = ClientRig::Defaults();
  // With room for one idle connection per host, calls that alternate between two hosts show
  // whether the cap is counted per host.
  options.maxIdlePerHost = 1;
  ClientRig rig(options);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.Send(Get(a.Url("/x"))).Ok());
    ASSERT_TRUE(rig.Send(Get(b.Url("/y"))).Ok());
  }
  // One cache for both would keep only the last host's connection.
  EXPECT_EQ(a.Connections(), 1);
  // Three calls to each host over one connection each: neither host pushed out the other's.
  EXPECT_EQ(b.Connections(), 1);
}

TEST(NetClientTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  TestServer server([](const Seen& s) { return EchoRequest(s); });
  ClientOptions options = ClientRig::Defaults();
  options.idleConnectionTimeout = 300ms;
  ClientRig rig(options);
  SendTogether(rig, server.Url("/a"), 4);
  // Without an open connection at this point, the wait below would pass at once and prove nothing
  // about the idle limit.
  ASSERT_GT(server.OpenConnections(), 0);
  // Polls for up to 500 times 10 ms, or five seconds, which leaves ample room beyond the 300 ms
  // limit on a slow machine.
  for (int i = 0; i < 500 && server.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.OpenConnections(), 0) << "idle connections were kept past the idle time-out";
  // The client goes on working after its connections were closed.
  ASSERT_TRUE(rig.Send(Get(server.Url("/again"))).Ok());
}

// The client keeps watching a kept connection's socket between calls. When
// the server closes the connection, the client closes the socket, and the
// next connection soon gets its number: that one must be watched afresh.
TEST(NetClientTest, ConnectionsTheServerClosesAreReplaced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds closeAfter;  // after each answer
    std::chrono::milliseconds pause;       // between calls
  };
  // In the first case the close may meet the next call already on its way. In the second, the
  // close comes after 20 ms of a 60 ms pause, so it falls while the connection is idle.
  for (const Case& c : {Case{"right after the answer", 0ms, 0ms}, Case{"while idle", 20ms, 60ms}}) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Seen& s) {
      Reply r = EchoRequest(s);
      r.closeAfter = c.closeAfter;
      return r;
    });
    ClientOptions options = ClientRig::Defaults();
    // Keeps a call that is stuck on a dead connection from running into the longer default limit.
    options.overallTimeout = 5s;
    ClientRig rig(options);
    for (int i = 0; i < 10; ++i) {
      auto res = rig.Send(Get(server.Url("/n")));
      ASSERT_TRUE(res.Ok()) << "call " << i << ": " << *res.error;
      EXPECT_EQ(res.value.body, "GET /n ");
      std::this_thread::sleep_for(c.pause);
    }
    // Each connection ends after its one answer, so ten calls need exactly ten connections.
    EXPECT_EQ(server.Connections(), 10);
  }
}

TEST(NetClientTest, DestroyingTheClientEndsRequestsInFlight) {
  TestServer server([](const Seen&) {
    Reply r;
    r.stall = true;
    return r;
  });
  ClientRig rig;
  auto future = asio::co_spawn(rig.Context(), rig.Client().Do(Get(server.Url("/hang"))), asio::use_future);
  while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
  // The loop above waited until the server had recorded the request, so the call is surely in
  // flight when the client goes away.
  rig.DestroyClient();
  auto res = future.get();
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error->find("client closed"), std::string::npos) << *res.error;
}

// ---- Answer bodies: limits, streaming, redirects ----------------------------

using testsupport::RawServer;

using testsupport::Chunked;
using testsupport::Endless;
using testsupport::Head;
using testsupport::Length;
using testsupport::Serve;

// What the reader of a streamed answer saw.
struct Streamed {
  // Set when the request failed before there was a stream; the other members then keep their
  // initial values.
  std::optional<std::string> openFailure;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The size of the biggest single piece, which tests use to check that the client hands out large
  // bodies in bounded parts.
  std::size_t largestPiece = 0;
  std::optional<std::string> failure;  // the body broke off

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return std::nullopt;
  }
};

// Opens the request and reads its body piece by piece, pausing after each
// piece as a slow caller would.
asio::awaitable<Streamed> ReadStream(NetClient& client, ClientRequest request, std::chrono::milliseconds pause = 0ms) {
  Streamed out;
  auto opened = co_await client.Open(std::move(request));
  if (!opened.Ok()) {
    out.openFailure = opened.error;
    co_return out;
  }
  // Status and headers are available as soon as Open succeeds, before any of the body has been
  // read.
  out.status = opened.value.Status();
  out.headers = opened.value.Headers();
  for (;;) {
    auto piece = co_await opened.value.Read();
    // A failure ends the loop but keeps the pieces gathered so far, so a test can check both the
    // error and the bytes that came before it.
    if (!piece.Ok()) {
      out.failure = piece.error;
      break;
    }
    // A successful but empty piece marks the end of the body.
    if (piece.value.empty()) break;
    out.largestPiece = std::max(out.largestPiece, piece.value.size());
    out.body += piece.value;
    if (pause > 0ms) {
      // The delay holds back the next Read while the rig's thread stays free, so the client can go
      // on receiving in the meantime.
      asio::steady_timer t(co_await asio::this_coro::executor, pause);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  co_return out;
}

// The blocking counterpart of ReadStream, under the same rule as ClientRig::Send: not to be called
// on the rig's own thread.
Streamed Stream(ClientRig& rig, ClientRequest request, std::chrono::milliseconds pause = 0ms) {
  return asio::co_spawn(rig.Context(), ReadStream(rig.Client(), std::move(request), pause), asio::use_future).get();
}

// Opens the request and reads the whole body as Do would.
Result<ClientResponse> OpenAndReadAll(ClientRig& rig, ClientRequest request) {
  // The coroutine uses its captures through the closure, so `run` is a named local that lives
  // until get() has returned. It is mutable so that the request can be moved out, and can
  // therefore be called only once.
  auto run = [&rig, request = std::move(request)]() mutable -> asio::awaitable<Result<ClientResponse>> {
    auto opened = co_await rig.Client().Open(std::move(request));
    if (!opened.Ok()) co_return Result<ClientResponse>::Failure(*opened.error);
    co_return co_await opened.value.ReadAll();
  };
  return asio::co_spawn(rig.Context(), run(), asio::use_future).get();
}

// A body is held whole only up to the limit, counted after decoding: a
// compressed bomb or an endless body fails the call instead of filling
// memory, both in Do and in ReadAll of a stream.
TEST(NetClientTest, AnswerBodiesAreHeldOnlyUpToTheLimit) {
  // 1048576 bytes, the number that the expected failure text spells out.
  constexpr std::size_t LIMIT = 1 << 20;
  const std::string bomb = testsupport::GzipBomb(64);
  // A body as long as the limit must still be accepted: the limit itself is allowed, and only
  // going past it fails.
  const std::string exact = Pattern(LIMIT);
  struct Case {
    std::string name;
    RawServer::Session backend;
    bool fits;
  };
  // An error status brings no exemption from the limit. The endless bodies announce no length, so
  // they can be stopped only by counting the bytes as they arrive.
  const std::vector<Case> cases = {
      {"gzip bomb", Serve(Head("200 OK", "Content-Encoding: gzip\r\n" + Length(bomb.size())) + bomb), false},
      {"gzip bomb in an error answer",
       Serve(Head("404 Not Found", "Content-Encoding: gzip\r\n" + Length(bomb.size())) + bomb), false},
      {"endless chunked body", Endless(Head("200 OK", "Transfer-Encoding: chunked\r\n"), true), false},
      {"endless body until close", Endless(Head("200 OK", "Connection: close\r\n"), false), false},
      {"body of exactly the limit", Serve(Head("200 OK", Length(LIMIT)) + exact), true},
  };
  for (const auto& c : cases) {
    RawServer server(c.backend);
    ClientOptions options = ClientRig::Defaults();
    options.maxBodyBytes = LIMIT;
    ClientRig rig(options);
    // Both ways of reading go through the same client and server and must give the same result or
    // the same failure text.
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.name + (streamed ? ", ReadAll" : ", Do"));
      auto res = streamed ? OpenAndReadAll(rig, Get(server.Base() + "/big")) : rig.Send(Get(server.Base() + "/big"));
      if (c.fits) {
        ASSERT_TRUE(res.Ok()) << *res.error;
        EXPECT_EQ(res.value.body, exact);
        EXPECT_FALSE(res.value.bodyTruncated);
      } else {
        ASSERT_FALSE(res.Ok()) << "a body of " << res.value.body.size() << " bytes was taken";
        EXPECT_NE(res.error->find("answer body exceeds 1048576 bytes"), std::string::npos) << *res.error;
        EXPECT_EQ(res.error->rfind("Get \"" + server.Base() + "/big\": ", 0), 0u) << *res.error;
      }
    }
  }
}

// The announced length is only a claim: a body that falls short of it, or a
// length beyond any limit or any number, leaves what arrived and the limit
// in charge.
TEST(NetClientTest, AnnouncedLengthIsOnlyAClaim) {
  constexpr std::size_t LIMIT = 1 << 20;
  // Ten bytes are sent whatever the header claims.
  const std::string part = "0123456789";
  struct Case {
    std::string length;
    bool truncated;  // else the length is ignored and the body runs to the close
  };
  // 100 is an ordinary short fall; 1073741824 is far above the 1 MiB limit, yet must not fail the
  // call by itself, since the bytes that arrive are few. The third value is the largest 64-bit
  // number, and the fourth does not fit into 64 bits.
  const std::vector<Case> cases = {
      {"100", true},
      {"1073741824", true},
      {"18446744073709551615", false},
      {"99999999999999999999999", false},
  };
  for (const auto& [length, truncated] : cases) {
    SCOPED_TRACE("Content-Length: " + length);
    RawServer server(Serve(Head("200 OK", "Content-Length: " + length + "\r\n") + part, true));
    ClientOptions options = ClientRig::Defaults();
    options.maxBodyBytes = LIMIT;
    ClientRig rig(options);
    auto res = rig.Send(Get(server.Base() + "/short"));
    if (!res.Ok()) {
      // A length the client cannot hold may be refused; then it names the request.
      EXPECT_EQ(res.error->rfind("Get \"" + server.Base() + "/short\": ", 0), 0u) << *res.error;
      continue;
    }
    EXPECT_EQ(res.value.body, part);
    EXPECT_EQ(res.value.bodyTruncated, truncated);
  }
}

// A streamed answer arrives byte for byte in pieces of bounded size, however
// slowly it is read, with the headers as Do gives them.
TEST(NetClientTest, StreamedAnswersArriveWholeInBoundedPieces) {
  const std::string body = Pattern(4 << 20);
  const std::string gzipped = testsupport::Gzip(body);
  struct Case {
    std::string name;
    std::string answer;
    std::string body;
    std::optional<std::string> length;  // the Content-Length handed on
  };
  // A body passed on unchanged keeps its announced length. After decoding, the length would
  // describe the compressed bytes, so it is dropped together with Content-Encoding; a chunked
  // answer never had one.
  const std::vector<Case> cases = {
      {"with a length", Head("200 OK", "X-Kind: file\r\n" + Length(body.size())) + body, body,
       std::to_string(body.size())},
      {"chunked", Head("200 OK", "X-Kind: file\r\nTransfer-Encoding: chunked\r\n") + Chunked(body), body, std::nullopt},
      {"gzip, decoded", Head("200 OK", "X-Kind: file\r\nContent-Encoding: gzip\r\n" + Length(gzipped.size())) + gzipped,
       body, std::nullopt},
      {"empty", Head("200 OK", "X-Kind: file\r\n" + Length(0)), "", "0"},
      {"error status", Head("503 Service Unavailable", "X-Kind: file\r\n" + Length(4)) + "busy", "busy", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(Serve(c.answer));
    ClientRig rig;
    auto got = Stream(rig, Get(server.Base() + "/file"), 1ms);
    ASSERT_FALSE(got.openFailure) << *got.openFailure;
    EXPECT_FALSE(got.failure) << *got.failure;
    EXPECT_EQ(got.status, c.name == "error status" ? 503 : 200);
    EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes of " << c.body.size();
    // 131072 bytes at most, so the 4 MiB body must arrive in at least 32 pieces even though the
    // data is ready at once.
    EXPECT_LE(got.largestPiece, 128u * 1024) << "the unread part of the body is not bounded";
    EXPECT_EQ(got.Header("X-Kind"), "file");
    EXPECT_EQ(got.Header("Content-Length"), c.length);
    EXPECT_EQ(got.Header("Content-Encoding"), std::nullopt);
  }
}

// A body that breaks off is a failure of the read, after the bytes that
// did arrive; the answer cannot pass for complete.
TEST(NetClientTest, StreamedBodyCutShortFailsTheRead) {
  const std::string body = Pattern(1 << 20);
  const std::string part = body.substr(0, 300000);
  // The closing chunk, a `0` line followed by an empty line, takes five bytes. Cutting off the
  // last five leaves all the data but no end mark, and that must count as broken off too.
  const std::string chunked = Chunked(body);
  struct Case {
    std::string name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"fewer bytes than announced", Head("200 OK", Length(body.size())) + part},
      {"no last chunk", Head("200 OK", "Transfer-Encoding: chunked\r\n") + chunked.substr(0, chunked.size() - 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(Serve(c.answer, true));
    ClientRig rig;
    auto got = Stream(rig, Get(server.Base() + "/file"));
    ASSERT_FALSE(got.openFailure) << *got.openFailure;
    EXPECT_EQ(got.status, 200);
    ASSERT_TRUE(got.failure) << "a cut-off body read as complete";
    // Compares just as many bytes as arrived, because how much is delivered before the failure is
    // left open.
    EXPECT_EQ(body.compare(0, got.body.size(), got.body), 0) << "what arrived is not the start of the body";
  }
}

// The overall time-out of a streamed answer counts the backend's time only:
// a slow reader of a quick backend is not cut off, a backend that stalls
// part-way is.
TEST(NetClientTest, StreamTimeoutCountsOnlyTheWaitForTheBackend) {
  const std::string body = Pattern(1 << 20);
  struct Case {
    std::string name;
    std::string answer;
    std::chrono::milliseconds readerPause;  // after each piece
    bool completes;
  };
  const std::vector<Case> cases = {
      {"slow reader", Head("200 OK", Length(body.size())) + body, 40ms, true},
      {"stalled backend", Head("200 OK", Length(body.size())) + body.substr(0, 10), 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(Serve(c.answer));
    ClientOptions options;
    // With the bound of 128 KiB per piece that the client keeps to, 1 MiB takes at least 8 pieces;
    // their pauses of 40 ms already add up to 320 ms, more than this limit.
    options.overallTimeout = 300ms;  // well below 16 pieces of the slow reader's pauses
    ClientRig rig(options);
    auto got = Stream(rig, Get(server.Base() + "/file"), c.readerPause);
    ASSERT_FALSE(got.openFailure) << *got.openFailure;
    if (c.completes) {
      EXPECT_FALSE(got.failure) << *got.failure;
      EXPECT_TRUE(got.body == body);
    } else {
      ASSERT_TRUE(got.failure);
      EXPECT_NE(got.failure->find("Timeout"), std::string::npos) << *got.failure;
      // The bytes sent before the stall must reach the reader ahead of the failure.
      EXPECT_EQ(got.body, body.substr(0, 10));
    }
  }
}

// Transfers one after another reuse the client's connections: none may
// carry a method, target, body, header, encoding or time-out of the
// request before it.
TEST(NetClientTest, RequestsInSequenceCarryNothingOfTheOneBefore) {
  const std::string large = Pattern(300 * 1024);
  TestServer server([&](const Seen& s) {
    if (s.target == "/silent") {
      Reply r;
      r.stall = true;
      return r;
    }
    if (s.target == "/large") return Text(http::status::ok, large);
    if (s.target == "/old") {
      Reply r = Text(http::status::found, "moving");
      r.res.set(http::field::location, "/new");
      return r;
    }
    return EchoRequest(s);
  });
  using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    ClientRequest request;
    std::string method, target, body;
    bool chunked;
    Headers seen;  // as the server saw them; nullopt: absent
  };
  // What a request without headers of its own must look like to the server. Accept-Encoding is
  // there because the client adds it itself; the other names would be left over from an earlier
  // call.
  const Headers plain = {{"X-One", std::nullopt},          {"Content-Type", std::nullopt},
                         {"Content-Length", std::nullopt}, {"Accept-Encoding", "gzip"},
                         {"Accept", std::nullopt},         {"Transfer-Encoding", std::nullopt}};
  std::vector<Case> cases;
  // Sets a body, a content type, an own header and an own encoding, so the plain GET after it
  // reveals any of them that stick.
  cases.push_back({{"PUT",
                    server.Url("/a?x=1"),
                    {{"X-One", "1"}, {"Content-Type", "application/json"}, {"Accept-Encoding", "identity"}},
                    std::string("{\"a\":1}"),
                    nullptr},
                   "PUT",
                   "/a?x=1",
                   "{\"a\":1}",
                   false,
                   {{"X-One", "1"}, {"Content-Type", "application/json"}, {"Accept-Encoding", "identity"}}});
  cases.push_back({Get(server.Url("/b")), "GET", "/b", "", false, plain});
  // Switches to chunked coding and a body reader; the HEAD that follows must show neither.
  cases.push_back({{"POST", server.Url("/c"), {{"Accept", "text/plain"}}, std::nullopt, SlowReader("streamed", 3)},
                   "POST",
                   "/c",
                   "streamed",
                   true,
                   {{"Accept", "text/plain"}, {"Content-Length", std::nullopt}}});
  // HEAD is expected to go out without Accept-Encoding, unlike the plain GETs around it.
  cases.push_back({{"HEAD", server.Url("/d"), {}, std::nullopt, nullptr},
                   "HEAD",
                   "/d",
                   "",
                   false,
                   {{"X-One", std::nullopt}, {"Accept-Encoding", std::nullopt}, {"Content-Length", std::nullopt}}});
  // The path must reach the server as written, with its dot segments not resolved by the client.
  cases.push_back(
      {{"DELETE", server.Url("/e/../f"), {}, std::nullopt, nullptr}, "DELETE", "/e/../f", "", false, plain});
  // The expectations describe the second hop, which is the last record: the 302 turned the POST
  // into a GET without a body, while the caller's X-One header went along.
  cases.push_back({{"POST", server.Url("/old"), {{"X-One", "2"}}, std::string("x=1"), nullptr},
                   "GET",
                   "/new",
                   "",
                   false,
                   {{"X-One", "2"}, {"Content-Length", std::nullopt}}});
  cases.push_back({Get(server.Url("/g")), "GET", "/g", "", false, plain});

  ClientOptions options = ClientRig::Defaults();
  options.overallTimeout = 500ms;
  ClientRig rig(options);
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The request is moved out of the case, which is why the loop takes the cases by non-const
    // reference.
    auto res = rig.Send(std::move(c.request));
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.status, 200);
    const Seen seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.chunked, c.chunked);
    for (const auto& [name, value] : c.seen) EXPECT_EQ(seen.Header(name), value) << name;
  }

  // A streamed answer runs without the overall limit, so a slow reader
  // of a quick backend finishes; the next call has its limit again.
  auto got = Stream(rig, Get(server.Url("/large")), 150ms);
  ASSERT_FALSE(got.openFailure) << *got.openFailure;
  EXPECT_FALSE(got.failure) << *got.failure;
  EXPECT_TRUE(got.body == large);
  // A limit lifted for the streamed answer must be back in force here; if it were not, this call
  // would hang on the silent server.
  auto res = rig.Send(Get(server.Url("/silent")));
  ASSERT_FALSE(res.Ok());
  EXPECT_NE(res.error->find("Timeout"), std::string::npos) << *res.error;
  // After a time-out the client must still be usable, and nothing of the failed call may show in
  // the next one.
  res = rig.Send(Get(server.Url("/b")));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.body, "GET /b ");
}

// A stream let go before its end ends the transfer: the backend sees the
// connection close rather than being read on.
TEST(NetClientTest, DroppingAStreamEndsTheTransfer) {
  RawServer server(Endless(Head("200 OK", "Transfer-Encoding: chunked\r\n"), true));
  ClientRig rig;
  auto run = [&]() -> asio::awaitable<std::size_t> {
    auto opened = co_await rig.Client().Open(Get(server.Base() + "/endless"));
    // Zero makes the check on the size below fail, so a failed open is not mistaken for a dropped
    // stream.
    if (!opened.Ok()) co_return 0;
    auto piece = co_await opened.value.Read();
    // Returning destroys `opened`, and with it a stream whose body has not ended.
    co_return piece.value.size();
  };
  EXPECT_GT(asio::co_spawn(rig.Context(), run(), asio::use_future).get(), 0u);
  // The close reaches the server some time later, so the test polls for its note for up to 1000
  // times 10 ms, or ten seconds.
  for (int i = 0; i < 1000 && server.Notes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.Notes(), std::vector<std::string>{"closed"});
}

TEST(NetClientTest, OpenFailsLikeDo) {
  std::string url;
  {
    asio::io_context ioc;
    // Closed again at the end of the block, so the port in the URL has no listener when the
    // request is made.
    tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/x";
  }
  ClientRig rig;
  auto got = Stream(rig, Get(url));
  // The failure must come from Open itself, so the caller never receives a stream for a connection
  // that was not made.
  ASSERT_TRUE(got.openFailure);
  EXPECT_EQ(got.openFailure->rfind("Get \"" + url + "\": ", 0), 0u) << *got.openFailure;
}

// A redirect is followed only while it stays on the request's scheme, host
// and port; any other is the answer, Location and body included, and the
// place it names is never asked.
TEST(NetClientTest, RedirectsAreFollowedOnlyOnTheSameOrigin) {
  TestServer elsewhere([](const Seen& s) { return EchoRequest(s); });
  std::string location;
  // Guards `location`, which the test thread changes between calls and the handler reads on the
  // server's side.
  std::mutex mutex;
  TestServer server([&](const Seen& s) {
    if (s.target != "/start") return EchoRequest(s);
    Reply r = Text(http::status::found, "moving");
    std::lock_guard lock(mutex);
    r.res.set(http::field::location, location);
    return r;
  });
  // The number without its colon, since the locations below write the colon themselves.
  const std::string port = server.Url("").substr(server.Url("").rfind(':') + 1);
  struct Case {
    std::string location;
    bool followed;
  };
  // The followed ones are a bare path, the full URL, and the same URL with its scheme in capitals.
  // The others change one part each: the port, the host name, the scheme, the address, and finally
  // the port again by leaving it out, which means port 80. `localhost` counts as another host even
  // where it leads to the same machine.
  const std::vector<Case> cases = {
      {"/new", true},
      {server.Url("/new"), true},
      {"HTTP://127.0.0.1:" + port + "/new", true},
      {elsewhere.Url("/secret"), false},
      {"http://localhost:" + port + "/secret", false},
      {"https://127.0.0.1:" + port + "/secret", false},
      {"//127.0.0.2:" + port + "/secret", false},
      {"http://127.0.0.1/secret", false},
  };
  ClientRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    {
      // The lock must be released before the calls below: they block until the server has
      // answered, and its handler needs the same mutex to do so.
      std::lock_guard lock(mutex);
      location = c.location;
    }
    auto res = rig.Send(Get(server.Url("/start")));
    auto streamed = Stream(rig, Get(server.Url("/start")));
    ASSERT_TRUE(res.Ok()) << *res.error;
    ASSERT_FALSE(streamed.openFailure) << *streamed.openFailure;
    if (c.followed) {
      EXPECT_EQ(res.value.status, 200);
      EXPECT_EQ(res.value.body, "GET /new ");
    } else {
      EXPECT_EQ(res.value.status, 302);
      EXPECT_EQ(res.value.body, "moving");
      EXPECT_EQ(ResponseHeader(res.value, "Location"), c.location);
    }
    // Open has to follow the same redirect rule as Do, so both must end at the same answer.
    EXPECT_EQ(streamed.status, res.value.status);
    EXPECT_EQ(streamed.body, res.value.body);
  }
  // Checked after all the cases, so neither Do nor Open may have contacted the other server even
  // once.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// 307 and 308 ask for the same body again: a whole one is sent again, a
// streamed one is gone, so the redirect itself is the answer.
TEST(NetClientTest, StreamedBodyIsNotSentAgainOn307Or308) {
  TestServer server([](const Seen& s) {
    if (s.target != "/up") return EchoRequest(s);
    // The request's own X-Status header selects the redirect, so one handler serves all four
    // cases.
    Reply r = Text(s.Header("X-Status") == "308" ? http::status::permanent_redirect : http::status::temporary_redirect,
                   "{\"moved\":true}");
    r.res.set(http::field::location, "/again");
    return r;
  });
  struct Case {
    std::string status;
    bool streamed;
  };
  ClientRig rig;
  for (const Case& c : std::vector<Case>{{"307", true}, {"308", true}, {"307", false}, {"308", false}}) {
    SCOPED_TRACE(c.status + (c.streamed ? " streamed" : " whole"));
    // The record grows over the cases, so this index marks where the requests of the current one
    // begin.
    const std::size_t before = server.Requests().size();
    ClientRequest req{"POST", server.Url("/up"), {{"X-Status", c.status}}, std::nullopt, nullptr};
    if (c.streamed)
      req.bodyReader = SlowReader("payload", 3);
    else
      req.body = "payload";
    auto res = rig.Send(std::move(req));
    ASSERT_TRUE(res.Ok()) << *res.error;
    auto requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    // The first request must carry the whole body in either form, even though a redirect answers
    // it.
    EXPECT_EQ(requests[before].body, "payload");
    if (c.streamed) {
      EXPECT_EQ(res.value.status, std::stoi(c.status));
      EXPECT_EQ(res.value.body, "{\"moved\":true}");
      // Just one new record, so the client did not ask the new place with an empty or partial
      // body.
      EXPECT_EQ(requests.size(), before + 1);
    } else {
      EXPECT_EQ(res.value.status, 200);
      // Method and body are both kept on the second hop, unlike after a 303, where the POST
      // becomes a GET.
      EXPECT_EQ(res.value.body, "POST /again payload");
    }
  }
}

}  // namespace
}  // namespace frame
