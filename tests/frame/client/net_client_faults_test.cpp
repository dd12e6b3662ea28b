// The outbound client against backends that misbehave: kept connections
// that die or talk out of turn, interim answers, odd redirects, broken
// gzip, TLS and connect limits, and the rule for sending a request again.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/client/net_client.h"
#include "support/gzip.h"
#include "support/raw_server.h"
#include "support/scripted_backend.h"
#include "support/tls_server.h"

namespace frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using testsupport::Head;
using testsupport::Length;
using testsupport::OkAnswer;
using testsupport::RawServer;
using testsupport::Scripted;
using testsupport::Turn;
using namespace std::chrono_literals;

// The client on its own io_context, run by one thread.
class Rig {
 public:
  explicit Rig(ClientOptions options = Defaults()) : client_(std::make_unique<NetClient>(ioc_, options)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Rig() {
    work_.reset();
    ioc_.stop();
    thread_.join();
    client_.reset();
  }

  static ClientOptions Defaults() {
    ClientOptions o;
    o.overallTimeout = 20s;  // keeps a broken test from hanging
    o.maxRedirects = 10;
    o.maxIdlePerHost = 8;
    return o;
  }

  NetClient& Client() { return *client_; }
  asio::io_context& Context() { return ioc_; }

  Result<ClientResponse> Send(ClientRequest request) {
    return asio::co_spawn(ioc_, client_->Do(std::move(request)), asio::use_future).get();
  }
  // Open, then the whole body as the stream's reader gathers it.
  Result<ClientResponse> Stream(ClientRequest request) { return Begin(std::move(request), true).get(); }
  // Do or Open, as the case asks.
  Result<ClientResponse> Call(ClientRequest request, bool streamed) {
    return streamed ? Stream(std::move(request)) : Send(std::move(request));
  }
  // The same, without waiting for the outcome.
  std::future<Result<ClientResponse>> Begin(ClientRequest request, bool streamed) {
    if (!streamed) return asio::co_spawn(ioc_, client_->Do(std::move(request)), asio::use_future);
    return asio::co_spawn(ioc_, openAndRead(*client_, std::move(request)), asio::use_future);
  }

 private:
  // (Parameters, not lambda captures: the frame outlives the caller's lambda.)
  static asio::awaitable<Result<ClientResponse>> openAndRead(NetClient& client, ClientRequest request) {
    auto opened = co_await client.Open(std::move(request));
    if (!opened.Ok()) co_return Result<ClientResponse>::Failure(*opened.error);
    ClientResponse out{opened.value.Status(), opened.value.Headers(), {}, false};
    for (;;) {
      auto piece = co_await opened.value.Read();
      if (!piece.Ok()) {
        out.bodyTruncated = true;
        break;
      }
      if (piece.value.empty()) break;
      out.body += piece.value;
    }
    co_return Result<ClientResponse>::Success(std::move(out));
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::unique_ptr<NetClient> client_;
  std::thread thread_;
};

ClientRequest Request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  return ClientRequest{std::move(method), std::move(url), {}, std::move(body), nullptr};
}

std::optional<std::string> HeaderOf(const ClientResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

bool Mentions(const std::string& text, std::string_view word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

// Hands out `data` in pieces of `step` bytes, `pause` apart.
BodyReader PacedReader(std::string data, std::size_t step, std::chrono::milliseconds pause) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step, pause](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto& [text, pos] = *state;
    std::size_t n = std::min({step, buf.size(), text.size() - pos});
    std::memcpy(buf.data(), text.data() + pos, n);
    pos += n;
    co_return Result<std::size_t>::Success(n);
  };
}

// A body whose one piece comes after `delay`, its end at once.
BodyReader FirstPieceAfter(std::string data, std::chrono::milliseconds delay) {
  auto sent = std::make_shared<bool>(false);
  return [data, delay, sent](asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    if (*sent) co_return Result<std::size_t>::Success(0);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    *sent = true;
    std::size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    co_return Result<std::size_t>::Success(n);
  };
}

// Waits (10 s at most) until the backend noted `note`; then a little more,
// so that what it sent has reached the client's socket.
void WaitForNote(const RawServer& server, const std::string& note) {
  for (int i = 0; i < 1000; ++i) {
    auto notes = server.Notes();
    if (std::find(notes.begin(), notes.end(), note) != notes.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
}

// The requests the backend noted (not its other notes), in order.
std::vector<std::string> RequestsSeen(const RawServer& server) {
  std::vector<std::string> out;
  for (const auto& n : server.Notes())
    if (n.find(" HTTP/1.1") != std::string::npos) out.push_back(n);
  return out;
}

// ---- Kept connections that die, and sending again ---------------------------

// A request's method and body, whole or streamed.
struct Sent {
  std::string method;
  enum class Body { None, Whole, Streamed } body = Body::None;
};

ClientRequest Make(const Sent& s, const std::string& url) {
  ClientRequest r = Request(s.method, url);
  if (s.body == Sent::Body::Whole) r.body = "payload";
  if (s.body == Sent::Body::Streamed) r.bodyReader = PacedReader("payload", 4, 1ms);
  return r;
}

std::string Name(const Sent& s) {
  return s.method + (s.body == Sent::Body::Whole ? " whole body" : s.body == Sent::Body::Streamed ? " streamed" : "");
}

const std::string STRAY_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A kept connection that the backend closed, reset or wrote to while it was
// idle is never used again: the next request goes once, on a new
// connection, whatever its method.
TEST(NetClientKeptConnections, AnIdleConnectionThatBecameReadableIsNeverReused) {
  struct Case {
    std::string name;
    Turn first;        // the first request's turn, which leaves the connection so
    std::string note;  // what the backend notes once it has done so
  };
  Turn closed{OkAnswer("first"), Turn::End::Close};
  Turn reset{OkAnswer("first"), Turn::End::Reset};
  Turn strayThenClose{OkAnswer("first")};
  strayThenClose.stray = STRAY_408;
  Turn strayKeptOpen = strayThenClose;
  strayKeptOpen.strayKeepsOpen = true;
  const std::vector<Case> cases = {
      {"closed (FIN)", closed, "0: closed"},
      {"reset (RST)", reset, "0: reset"},
      {"stray 408, then closed", strayThenClose, "0: stray bytes sent"},
      {"stray 408, kept open", strayKeptOpen, "0: stray bytes sent"},
  };
  const std::vector<Sent> sents = {{"GET"}, {"POST", Sent::Body::Whole}, {"PUT", Sent::Body::Streamed}};
  for (const auto& c : cases)
    for (const auto& s : sents) {
      SCOPED_TRACE(c.name + ", then " + Name(s));
      RawServer server(Scripted([&](int connection, int request) {
        if (connection == 0) return request == 0 ? c.first : Turn{OkAnswer("reused")};
        return Turn{OkAnswer("second")};
      }));
      Rig rig;
      auto first = rig.Send(Request("GET", server.Base() + "/first"));
      ASSERT_TRUE(first.Ok()) << *first.error;
      EXPECT_EQ(first.value.body, "first");
      WaitForNote(server, c.note);
      auto second = rig.Send(Make(s, server.Base() + "/second"));
      ASSERT_TRUE(second.Ok()) << *second.error;
      EXPECT_EQ(second.value.status, 200);
      EXPECT_EQ(second.value.body, "second");
      EXPECT_EQ(RequestsSeen(server),
                (std::vector<std::string>{"0: GET /first HTTP/1.1", "1: " + s.method + " /second HTTP/1.1"}));
    }
}

// How a kept connection dies once the next request is on it.
struct Death {
  std::string name;
  Turn turn;
  bool answerByte;  // some of an answer arrived first
  bool wholeHead;   // all a HEAD's answer is
};

const std::vector<Death>& Deaths() {
  static const std::vector<Death> deaths = {
      {"closed (FIN)", Turn{"", Turn::End::Close}, false, false},
      {"reset (RST)", Turn{"", Turn::End::Reset}, false, false},
      {"part of a status line, then closed", Turn{"HTTP/1.1 20", Turn::End::Close}, true, false},
      {"a whole head, then closed", Turn{Head("200 OK", Length(10)), Turn::End::Close}, true, true},
  };
  return deaths;
}

// The backend's script: the first connection answers its first request and
// then dies as `death` says on the next; later connections answer "again".
testsupport::Script DiesOnTheSecond(const Death& death) {
  return [death](int connection, int request) {
    if (connection == 0) return request == 0 ? Turn{OkAnswer("first")} : death.turn;
    return Turn{OkAnswer("again")};
  };
}

// A GET and a HEAD meet a kept connection that dies as `death` says.
// Before any byte of an answer, each is sent once more, on a new
// connection; once some of an answer came, it is not (a whole head is all
// of a HEAD's answer).
void ExpectGetAndHeadAfter(const Death& death) {
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(death.name + ", " + method);
    RawServer server(Scripted(DiesOnTheSecond(death)));
    Rig rig;
    ASSERT_TRUE(rig.Send(Request("GET", server.Base() + "/first")).Ok());
    auto res = rig.Send(Request(method, server.Base() + "/second"));
    const std::string line = method + " /second HTTP/1.1";
    if (death.wholeHead && method == "HEAD") {
      ASSERT_TRUE(res.Ok()) << *res.error;
      EXPECT_EQ(res.value.status, 200);
      EXPECT_EQ(RequestsSeen(server), (std::vector<std::string>{"0: GET /first HTTP/1.1", "0: " + line}));
    } else if (death.answerByte) {
      ASSERT_FALSE(res.Ok() && !res.value.bodyTruncated) << "status " << res.value.status;
      EXPECT_EQ(RequestsSeen(server), (std::vector<std::string>{"0: GET /first HTTP/1.1", "0: " + line}));
    } else {
      ASSERT_TRUE(res.Ok()) << *res.error;
      EXPECT_EQ(res.value.status, 200);
      EXPECT_EQ(res.value.body, method == "GET" ? "again" : "");
      EXPECT_EQ(RequestsSeen(server), (std::vector<std::string>{"0: GET /first HTTP/1.1", "0: " + line, "1: " + line}));
    }
  }
}

const Death& DeathNamed(std::string_view name) {
  for (const auto& d : Deaths())
    if (d.name == name) return d;
  throw std::logic_error("no such death");
}

TEST(NetClientSendingAgain, GetAndHeadAreSentAgainWhenNoAnswerByteCame) {
  ExpectGetAndHeadAfter(DeathNamed("closed (FIN)"));
  ExpectGetAndHeadAfter(DeathNamed("reset (RST)"));
}

TEST(NetClientSendingAgain, GetAndHeadAreNotSentAgainAfterAWholeHead) {
  ExpectGetAndHeadAfter(DeathNamed("a whole head, then closed"));
}

TEST(NetClientSendingAgain, GetAndHeadAreNotSentAgainAfterPartOfAStatusLine) {
  ExpectGetAndHeadAfter(DeathNamed("part of a status line, then closed"));
}

// Any other method, or a streamed body, is never sent twice: the call fails.
TEST(NetClientSendingAgain, NothingButGetAndHeadIsEverSentTwice) {
  const std::vector<Sent> sents = {
      {"POST", Sent::Body::Whole},   {"POST", Sent::Body::None},    {"PUT", Sent::Body::Whole},
      {"PATCH", Sent::Body::Whole},  {"DELETE", Sent::Body::None},  {"POST", Sent::Body::Streamed},
      {"PUT", Sent::Body::Streamed}, {"OPTIONS", Sent::Body::None},
  };
  for (const auto& death : Deaths())
    for (const auto& s : sents) {
      SCOPED_TRACE(death.name + ", " + Name(s));
      RawServer server(Scripted(DiesOnTheSecond(death)));
      Rig rig;
      ASSERT_TRUE(rig.Send(Request("GET", server.Base() + "/first")).Ok());
      auto res = rig.Send(Make(s, server.Base() + "/second"));
      EXPECT_FALSE(res.Ok() && !res.value.bodyTruncated) << "status " << res.value.status;
      EXPECT_EQ(RequestsSeen(server),
                (std::vector<std::string>{"0: GET /first HTTP/1.1", "0: " + s.method + " /second HTTP/1.1"}));
    }
}

// A streamed body is gone once sent: even where a whole one would be sent
// again, it is not.
TEST(NetClientSendingAgain, AStreamedBodyIsNeverSentTwice) {
  for (const auto& death : Deaths())
    for (const std::string method : {"POST", "PUT", "GET"}) {
      SCOPED_TRACE(death.name + ", " + method);
      RawServer server(Scripted(DiesOnTheSecond(death)));
      Rig rig;
      ASSERT_TRUE(rig.Send(Request("GET", server.Base() + "/first")).Ok());
      auto res = rig.Send(Make({method, Sent::Body::Streamed}, server.Base() + "/second"));
      EXPECT_FALSE(res.Ok() && !res.value.bodyTruncated) << "status " << res.value.status;
      EXPECT_EQ(RequestsSeen(server),
                (std::vector<std::string>{"0: GET /first HTTP/1.1", "0: " + method + " /second HTTP/1.1"}));
    }
}

// Only a reused connection earns a second try: a new one that dies has
// told something about the backend, not about a stale connection.
TEST(NetClientSendingAgain, ARequestOnANewConnectionIsNotSentAgain) {
  for (const auto& death : Deaths())
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(death.name + ", " + method);
      RawServer server(
          Scripted([&](int connection, int) { return connection == 0 ? death.turn : Turn{OkAnswer("again")}; }));
      Rig rig;
      auto res = rig.Send(Request(method, server.Base() + "/only"));
      EXPECT_FALSE(res.Ok() && !res.value.bodyTruncated) << "status " << res.value.status;
      EXPECT_EQ(RequestsSeen(server), (std::vector<std::string>{"0: " + method + " /only HTTP/1.1"}));
    }
}

// ---- Answers in unusual shapes -----------------------------------------------

// Answers by the request's target: `answer` maps a whole request (head and
// body) to the bytes written back; each request is noted whole.
RawServer::Session ByRequest(std::function<std::string(const std::string& request)> answer,
                             std::chrono::milliseconds delay = 0ms) {
  return [answer, delay](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    for (;;) {
      std::string request = co_await testsupport::ReadRequest(p);
      if (request.empty()) co_return;
      server.Note(request);
      if (delay > 0ms) {
        asio::steady_timer wait(p.socket.get_executor(), delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!co_await testsupport::WriteAll(p, answer(request))) co_return;
    }
  };
}

std::string TargetOf(const std::string& request) {
  auto line = RawServer::RequestLine(request);
  auto from = line.find(' ') + 1;
  return line.substr(from, line.rfind(' ') - from);
}

// Interim answers (100, 103) come before the final one and are passed over:
// the caller gets the final status and headers, and the connection keeps
// its framing for the next request.
TEST(NetClientInterimAnswers, ArePassedOverForTheFinalOne) {
  const std::string final = Head("200 OK", "X-Final: yes\r\n" + Length(5)) + "final";
  struct Case {
    std::string name;
    std::string interim;
  };
  const std::vector<Case> cases = {
      {"100", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"103 with a header", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
      {"100, 103, 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.js>; rel=preload\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases)
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.name + (streamed ? ", Open" : ", Do"));
      RawServer server(ByRequest([&](const std::string&) { return c.interim + final; }));
      Rig rig;
      for (const std::string method : {"GET", "POST"}) {
        auto body = method == "POST" ? std::optional<std::string>("body") : std::nullopt;
        auto res = rig.Call(Request(method, server.Base() + "/x", body), streamed);
        ASSERT_TRUE(res.Ok()) << *res.error;
        EXPECT_EQ(res.value.status, 200);
        EXPECT_EQ(res.value.body, "final");
        EXPECT_FALSE(res.value.bodyTruncated);
        EXPECT_EQ(HeaderOf(res.value, "X-Final"), "yes");
        EXPECT_EQ(HeaderOf(res.value, "Link"), std::nullopt) << "a header of an interim answer";
      }
      EXPECT_EQ(server.Connections(), 1);
    }
}

// A backend that answers 2xx at once, while the caller's body is still on
// its way, and then reads the body on: the answer is the call's, the
// backend gets the whole body, and the connection serves the next call.
TEST(NetClientUploads, An2xxWhileTheBodyIsBeingSentLetsTheBodyFinish) {
  RawServer server([](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await RawServer::ReadHead(p);
      if (head.empty()) co_return;
      server.Note(RawServer::RequestLine(head));
      if (!co_await testsupport::WriteAll(p, OkAnswer("early"))) co_return;
      if (head.find("chunked") == std::string::npos) continue;
      auto body = co_await RawServer::ReadChunked(p);
      server.Note(body ? "body of " + std::to_string(body->size()) : "body cut off");
    }
  });
  Rig rig;
  const std::string data(5000, 'u');
  auto res = rig.Send({"PUT", server.Base() + "/up", {}, std::nullopt, PacedReader(data, 1000, 30ms)});
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, "early");
  auto next = rig.Send(Request("GET", server.Base() + "/next"));
  ASSERT_TRUE(next.Ok()) << *next.error;
  EXPECT_EQ(next.value.body, "early");
  EXPECT_EQ(server.Notes(), (std::vector<std::string>{"PUT /up HTTP/1.1", "body of 5000", "GET /next HTTP/1.1"}));
  EXPECT_EQ(server.Connections(), 1);
}

// ---- Redirects ---------------------------------------------------------------

// Locations as backends write them: a space, raw UTF-8, a fragment. The
// place they name is asked for in its escaped form, without the fragment.
TEST(NetClientRedirects, LocationsWithSpacesUtf8OrAFragment) {
  struct Case {
    std::string location;
    std::string asked;  // the target the backend then sees
  };
  const std::vector<Case> cases = {
      {"/new place", "/new%20place"},
      {"/caf\xc3\xa9?q=\xc3\xa9", "/caf%c3%a9?q=%c3%a9"},
      {"/new#part", "/new"},
      {"/new?a=1#part", "/new?a=1"},
      {"/new%20place", "/new%20place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    RawServer server(ByRequest([&](const std::string& request) {
      if (TargetOf(request) == "/start") return Head("302 Found", "Location: " + c.location + "\r\n" + Length(0));
      return OkAnswer("at " + TargetOf(request));
    }));
    Rig rig;
    auto res = rig.Send(Request("GET", server.Base() + "/start"));
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.status, 200);
    std::string asked = res.value.body.substr(std::min<std::size_t>(3, res.value.body.size()));
    // Percent escapes are compared without their letter case.
    for (char& ch : asked) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(asked, c.asked);
  }
}

// A POST answered 301, 302 or 303 is followed by a GET without a body (and
// without the body's headers); 307 and 308 send the POST again.
TEST(NetClientRedirects, APostAnsweredWithARedirect) {
  struct Case {
    std::string status;
    std::string method;  // of the request that follows
    std::string body;
  };
  const std::vector<Case> cases = {
      {"301 Moved Permanently", "GET", ""},
      {"302 Found", "GET", ""},
      {"303 See Other", "GET", ""},
      {"307 Temporary Redirect", "POST", "a=1"},
      {"308 Permanent Redirect", "POST", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawServer server(ByRequest([&](const std::string& request) {
      if (TargetOf(request) == "/form") return Head(c.status, "Location: /done\r\n" + Length(0));
      return OkAnswer("done");
    }));
    Rig rig;
    ClientRequest req = Request("POST", server.Base() + "/form", "a=1");
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto res = rig.Send(std::move(req));
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.body, "done");
    auto notes = server.Notes();
    ASSERT_EQ(notes.size(), 2u);
    const std::string& followed = notes[1];
    EXPECT_EQ(RawServer::RequestLine(followed), c.method + " /done HTTP/1.1");
    const auto bodyAt = followed.find("\r\n\r\n") + 4;
    EXPECT_EQ(followed.substr(bodyAt), c.body);
    const bool hasBody = !c.body.empty();
    EXPECT_EQ(Mentions(followed, "\r\ncontent-length:"), hasBody) << followed;
    EXPECT_EQ(Mentions(followed, "\r\ncontent-type:"), hasBody) << followed;
  }
}

// The overall time-out is one budget for the whole call: each hop of a
// redirect chain takes less, all of them together more.
TEST(NetClientRedirects, TheOverallTimeoutCountsAcrossRedirects) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "Open" : "Do");
    RawServer server(ByRequest(
        [](const std::string& request) {
          const std::string target = TargetOf(request);
          const int hop = target.back() - '0';
          if (hop >= 5) return OkAnswer("arrived");
          return Head("302 Found", "Location: /hop" + std::to_string(hop + 1) + "\r\n" + Length(0));
        },
        200ms));
    ClientOptions options = Rig::Defaults();
    options.overallTimeout = 500ms;
    Rig rig(options);
    const auto start = std::chrono::steady_clock::now();
    auto res = rig.Call(Request("GET", server.Base() + "/hop1"), streamed);
    ASSERT_FALSE(res.Ok()) << "five hops of 200 ms each ended within 500 ms: " << res.value.body;
    EXPECT_TRUE(Mentions(*res.error, "timeout")) << *res.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_LT(server.Notes().size(), 5u);
  }
}

// ---- Bodies in gzip ----------------------------------------------------------

// Gets `gzip` as a gzip body with Do and with Open: neither may pass it off
// as a whole answer (a wrong checksum is only known once the text is out,
// so what arrived is not looked at).
void ExpectNotWhole(const std::string& gzip) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "Open" : "Do");
    RawServer server(testsupport::Serve(Head("200 OK", "Content-Encoding: gzip\r\n" + Length(gzip.size())) + gzip));
    Rig rig;
    auto res = rig.Call(Request("GET", server.Base() + "/z"), streamed);
    if (res.Ok()) {
      EXPECT_TRUE(res.value.bodyTruncated) << "taken as whole: " << res.value.body.size() << " bytes";
    }
  }
}

const std::string GZIPPED = testsupport::Gzip(std::string(20000, 'g') + "end");

TEST(NetClientGzip, ACorruptBodyIsNotAWholeAnswer) {
  std::string badCrc = GZIPPED;
  badCrc[badCrc.size() - 8] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not deflate data", GZIPPED.substr(0, 10) + std::string(200, '\xff')},
      {"wrong checksum", badCrc},
  };
  for (const auto& [name, gzip] : cases) {
    SCOPED_TRACE(name);
    ExpectNotWhole(gzip);
  }
}

TEST(NetClientGzip, ATruncatedBodyIsNotAWholeAnswer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut in half", GZIPPED.substr(0, GZIPPED.size() / 2)},
      {"without its trailer", GZIPPED.substr(0, GZIPPED.size() - 8)},
  };
  for (const auto& [name, gzip] : cases) {
    SCOPED_TRACE(name);
    ExpectNotWhole(gzip);
  }
}

// A Range request asks for no gzip, and a coded part is passed on as it
// came; a HEAD answer names a coding and a length but has no body, and the
// connection goes on with the next request.
TEST(NetClientGzip, RangeAndHeadAnswersWithAContentEncoding) {
  const std::string coded = testsupport::Gzip("0123456789");
  const std::string part = coded.substr(0, 8);
  RawServer server(ByRequest([&](const std::string& request) {
    const std::string line = RawServer::RequestLine(request);
    if (line.starts_with("HEAD")) return Head("200 OK", "Content-Encoding: gzip\r\nContent-Length: 1234\r\n");
    if (Mentions(request, "\r\nrange:"))
      return Head("206 Partial Content", "Content-Encoding: gzip\r\nContent-Range: bytes 0-7/" +
                                             std::to_string(coded.size()) + "\r\n" + Length(part.size())) +
             part;
    return OkAnswer("plain");
  }));
  Rig rig;
  ClientRequest range = Request("GET", server.Base() + "/file");
  range.headers.emplace_back("Range", "bytes=0-7");
  auto res = rig.Send(std::move(range));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 206);
  EXPECT_TRUE(res.value.body == part);
  EXPECT_EQ(HeaderOf(res.value, "Content-Encoding"), "gzip");

  res = rig.Send(Request("HEAD", server.Base() + "/file"));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, "");
  EXPECT_FALSE(res.value.bodyTruncated);
  EXPECT_EQ(HeaderOf(res.value, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(res.value, "Content-Length"), "1234");

  res = rig.Send(Request("GET", server.Base() + "/other"));
  ASSERT_TRUE(res.Ok()) << *res.error;
  EXPECT_EQ(res.value.body, "plain");
  EXPECT_EQ(server.Connections(), 1);
  for (const auto& request : server.Notes()) {
    if (RawServer::RequestLine(request) == "GET /other HTTP/1.1") continue;
    EXPECT_FALSE(Mentions(request, "accept-encoding")) << request;
  }
}

// ---- Answer heads the parser has opinions about -----------------------------

// What the client makes of heads that HTTP/1.1 frowns upon, and of a head
// too large to hold.
TEST(NetClientAnswerHeads, HeadsAtTheEdgeOfTheGrammar) {
  std::string filler;
  for (int i = 0; filler.size() < 32 * 1024; ++i)
    filler += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  std::string huge;
  for (int i = 0; huge.size() < 1024 * 1024; ++i)
    huge += "X-Huge-" + std::to_string(i) + ": " + std::string(200, 'h') + "\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> body;  // nullopt: the call fails
  };
  const std::vector<Case> cases = {
      // Both framings: the chunked one counts, the length is ignored.
      {"Content-Length and chunked",
       Head("200 OK", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + testsupport::Chunked("chunked wins"),
       "chunked wins"},
      {"no space after the status code", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"a head of 32 KiB", Head("200 OK", filler + Length(2)) + "ok", "ok"},
      {"a head of 1 MiB", Head("200 OK", huge + Length(2)) + "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(testsupport::Serve(c.answer));
    Rig rig;
    auto res = rig.Send(Request("GET", server.Base() + "/h"));
    if (c.body) {
      ASSERT_TRUE(res.Ok()) << *res.error;
      EXPECT_EQ(res.value.status, 200);
      EXPECT_EQ(res.value.body, *c.body);
      EXPECT_FALSE(res.value.bodyTruncated);
    } else {
      EXPECT_FALSE(res.Ok()) << "a head of " << c.answer.size() << " bytes was taken";
    }
  }
}

// ---- Connections: TLS, connect limits, socket options ---------------------

TEST(NetClientTls, ASelfSignedServerIsAcceptedWhenVerificationIsOff) {
  testsupport::TlsServer server;
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    auto res = rig.Send(Request("GET", server.Base() + "/tls?n=" + std::to_string(i)));
    ASSERT_TRUE(res.Ok()) << *res.error;
    EXPECT_EQ(res.value.status, 200);
    EXPECT_EQ(res.value.body, "GET /tls?n=" + std::to_string(i));
  }
  EXPECT_EQ(server.Handshakes(), 1) << "the TLS connection was not kept";
  ClientOptions verifying = Rig::Defaults();
  verifying.verifyTls = true;
  Rig strict(verifying);
  EXPECT_FALSE(strict.Send(Request("GET", server.Base() + "/tls")).Ok());
}

// Accepts and then says nothing, as a server that never answers a TLS handshake.
asio::awaitable<void> SilentAfterAccept(RawServer&, RawServer::Peer& p) { co_await RawServer::UntilClosed(p); }

TEST(NetClientTls, AServerSilentAfterAcceptFailsByTheHandshakeLimit) {
  RawServer server(SilentAfterAccept);
  ClientOptions options = Rig::Defaults();
  options.tlsHandshakeTimeout = 200ms;
  Rig rig(options);
  const auto start = std::chrono::steady_clock::now();
  auto res = rig.Send(Request("GET", "https" + server.Base().substr(4) + "/tls"));
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(Mentions(*res.error, "timeout") || Mentions(*res.error, "timed out")) << *res.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The handshake has its own limit, not the connect limit's remainder.
TEST(NetClientTls, TheHandshakeLimitIsNotAddedToTheConnectLimit) {
  RawServer server(SilentAfterAccept);
  ClientOptions options = Rig::Defaults();
  options.connectTimeout = 10s;
  options.tlsHandshakeTimeout = 200ms;
  Rig rig(options);
  const auto start = std::chrono::steady_clock::now();
  auto res = rig.Send(Request("GET", "https" + server.Base().substr(4) + "/tls"));
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(Mentions(*res.error, "timeout") || Mentions(*res.error, "timed out")) << *res.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A listener whose accept queue is full: connection attempts get no answer.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connects until one is left waiting: the queue is full from then on.
    for (int i = 0; i < 64; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(s);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd pfd{s, POLLOUT, 0};
      if (::poll(&pfd, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    for (int s : fillers_) ::close(s);
    ::close(listener_);
  }
  bool Full() const { return full_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(NetClientConnect, AFullBacklogFailsByTheConnectLimit) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.Full()) << "the accept queue never filled";
  ClientOptions options = Rig::Defaults();
  options.connectTimeout = 200ms;
  Rig rig(options);
  const auto start = std::chrono::steady_clock::now();
  auto res = rig.Send(Request("GET", backlog.Base() + "/x"));
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(Mentions(*res.error, "timeout") || Mentions(*res.error, "timed out")) << *res.error;
  EXPECT_EQ(res.error->rfind("Get \"" + backlog.Base() + "/x\": ", 0), 0u) << *res.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The options of this process's socket whose local port is `port`.
struct SocketOptions {
  int noDelay = -1, keepAlive = -1, keepIdle = -1, keepInterval = -1;
};

std::optional<SocketOptions> OptionsOfLocalPort(unsigned short port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<SocketOptions> out;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    SocketOptions o;
    socklen_t size = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.noDelay, &size);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepAlive, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keepIdle, &size);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keepInterval, &size);
    out = o;
    break;
  }
  ::closedir(dir);
  return out;
}

// Every connection the client opens sends small writes at once and probes
// a silent peer: TCP_NODELAY, and keep-alive with the configured period.
TEST(NetClientConnect, EveryConnectionHasNoDelayAndKeepAlive) {
  RawServer server([](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    server.Note(std::to_string(p.socket.remote_endpoint().port()));
    for (;;) {
      std::string request = co_await testsupport::ReadRequest(p);
      if (request.empty()) co_return;
      // Held a while, so that calls made together need connections of their own.
      asio::steady_timer wait(p.socket.get_executor(), 300ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!co_await testsupport::WriteAll(p, OkAnswer())) co_return;
    }
  });
  ClientOptions options = Rig::Defaults();
  options.keepAlive = 7s;
  options.maxIdlePerHost = 8;
  Rig rig(options);
  std::vector<std::future<Result<ClientResponse>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(
        asio::co_spawn(rig.Context(), rig.Client().Do(Request("GET", server.Base() + "/o")), asio::use_future));
  for (auto& call : calls) ASSERT_TRUE(call.get().Ok());
  const auto ports = server.Notes();
  EXPECT_GE(ports.size(), 2u) << "the calls made together shared a connection";
  for (const auto& port : ports) {
    SCOPED_TRACE("connection from port " + port);
    auto o = OptionsOfLocalPort(static_cast<unsigned short>(std::stoi(port)));
    ASSERT_TRUE(o) << "the connection was not kept";
    EXPECT_EQ(o->noDelay, 1);
    EXPECT_EQ(o->keepAlive, 1);
    EXPECT_EQ(o->keepIdle, 7);
    EXPECT_EQ(o->keepInterval, 7);
  }
}

// ---- A streamed request body and the time limits -----------------------------

// A body whose first piece never comes: the read waits until cancelled and
// notes how it ended.
struct Stalled {
  std::atomic<bool> inRead{false};
  std::atomic<bool> cancelled{false};
};

BodyReader StalledReader(std::shared_ptr<Stalled> state) {
  return [state](asio::mutable_buffer) -> asio::awaitable<Result<std::size_t>> {
    state->inRead = true;
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    state->cancelled = ec == asio::error::operation_aborted;
    state->inRead = false;
    co_return Result<std::size_t>::Failure("cancelled");
  };
}

// A caller that announces a body and never sends any of it is bounded by
// the overall time-out like any other wait: the read is cancelled, the call
// returns once it has, and nothing reached the backend.
TEST(NetClientStreamedBody, TheFirstPieceIsAwaitedUnderTheOverallTimeout) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "Open" : "Do");
    RawServer server(testsupport::Serve(OkAnswer()));
    ClientOptions options = Rig::Defaults();
    options.overallTimeout = 200ms;
    Rig rig(options);
    auto state = std::make_shared<Stalled>();
    auto call = rig.Begin({"POST", server.Base() + "/up", {}, std::nullopt, StalledReader(state)}, streamed);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "a stalled body held the call past every limit";
    auto res = call.get();
    ASSERT_FALSE(res.Ok());
    EXPECT_TRUE(Mentions(*res.error, "timeout")) << *res.error;
    EXPECT_EQ(res.error->rfind("Post \"" + server.Base() + "/up\": ", 0), 0u) << *res.error;
    EXPECT_TRUE(state->cancelled);
    EXPECT_FALSE(state->inRead) << "the call returned while its body was still being read";
    EXPECT_TRUE(server.Notes().empty());
  }
}

// The wait for the first piece counts against the same budget as the rest:
// a slow first piece and a slow backend, each within the limit, exceed it
// together.
TEST(NetClientStreamedBody, TheFirstPieceCountsAgainstTheOverallBudget) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "Open" : "Do");
    RawServer server(ByRequest([](const std::string&) { return OkAnswer("late"); }, 300ms));
    ClientOptions options = Rig::Defaults();
    options.overallTimeout = 450ms;
    Rig rig(options);
    auto res = rig.Call({"POST", server.Base() + "/up", {}, std::nullopt, FirstPieceAfter("payload", 300ms)}, streamed);
    ASSERT_FALSE(res.Ok()) << "300 ms for the body and 300 ms for the answer fit in 450 ms";
    EXPECT_TRUE(Mentions(*res.error, "timeout")) << *res.error;
  }
}

}  // namespace
}  // namespace frame
