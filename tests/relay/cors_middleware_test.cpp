#include "relay/cors_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frame/client/net_client.h"
#include "frame/http/access_log.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/request_log.h"
#include "frame/log/logger.h"
#include "relay/ws_bridge.h"
#include "support/captured_log.h"
#include "support/gzip.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using testsupport::RawServer;
using namespace std::chrono_literals;

// The relay as the last handler of a real listener's not-found chain, after
// the access log and the request log, with both outbound clients, against a
// backend the test provides. One thread runs everything, as each of the
// process's loops has one.
class RelayRig {
 public:
  explicit RelayRig(std::string backendBase, std::chrono::milliseconds timeout = 30s,
                    std::size_t maxBodyBytes = frame::ClientOptions{}.maxBodyBytes) {
    frame::ClientOptions shared;
    shared.overallTimeout = timeout;  // 30 s keeps a broken test from hanging
    shared.maxBodyBytes = maxBodyBytes;
    shared.maxRedirects = 10;
    shared.maxIdlePerHost = 64;  // kept connections, as in the process
    shared_.emplace(ioc_, shared);
    frame::ClientOptions plain;
    plain.maxBodyBytes = maxBodyBytes;
    plain.maxRedirects = 10;
    plain.maxIdlePerHost = 2;
    plain_.emplace(ioc_, plain);
    WsBridgeOptions ws;
    ws.backendWsBase = "ws://127.0.0.1:1";
    ws.dialTimeout = 5s;
    ws.resendInterval = 5s;
    ws.messageMax = 1 << 20;
    bridge_.emplace(ioc_, ws, log_.Logger());
    RelayOptions ro;
    ro.backendBase = backendBase;
    ro.zidLoginPath = "/pelix/api/v1/zid_login";
    ro.zidLoginTarget = backendBase + "/pelix/api/v1/login";
    ro.exportPaths = RESP_WITH_EXPORT_FILE;
    ro.paginatedPaths = RESP_WITH_PAGINATION;
    ro.failurePause = 1ms;
    relay_.emplace(ro, *shared_, *plain_, *bridge_, log_.Logger());
    engine_.Use(frame::AccessLog({log_.Sink()}));
    engine_.Use(frame::APILog(log_.Logger()));
    engine_.Use(relay_->Handler());
    server_.emplace(ioc_, engine_, frame::ServerOptions{"127.0.0.1", "0"});
    EXPECT_FALSE(server_->Listen());
    asio::co_spawn(ioc_, server_->Serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RelayRig() {
    ioc_.stop();
    thread_.join();
  }

  // A connection to the listener; reads give up after 10 s so that a broken
  // test fails instead of hanging.
  std::unique_ptr<tcp::socket> Connect() {
    auto s = std::make_unique<tcp::socket>(client_);
    s->connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
    timeval tv{10, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Sends request on a new connection and reads one answer.
  http::response<http::string_body> Exchange(const std::string& request) {
    auto s = Connect();
    asio::write(*s, asio::buffer(request));
    beast::flat_buffer buf;
    return Read(*s, buf);
  }

  static http::response<http::string_body> Read(tcp::socket& s, beast::flat_buffer& buf) {
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }

  // True once the listener has closed the connection (after what it sent).
  static bool Closed(tcp::socket& s, beast::flat_buffer& buf) {
    char c[4096];
    beast::error_code ec;
    while (!ec) s.read_some(asio::buffer(c), ec);
    return ec == asio::error::eof && buf.size() == 0;
  }

  // Every line written so far: the logger's text lines and the access log.
  std::vector<std::string> Lines() const { return log_.Lines(); }

  // The logger's JSON lines in its files.
  std::vector<std::string> FileLines() const { return testsupport::LogFileLines(logDir_.Path()); }

 private:
  static frame::LoggerOptions withFiles(const testsupport::TempDir& dir) {
    frame::LoggerOptions o;
    o.threshold = frame::Level::Info;
    o.logDir = dir.String();
    o.linkName = "webframework.log";
    return o;
  }

  testsupport::TempDir logDir_{"relay_rig"};
  asio::io_context ioc_;
  asio::io_context client_;
  testsupport::CapturedLog log_{withFiles(logDir_)};
  std::optional<frame::NetClient> shared_;
  std::optional<frame::NetClient> plain_;
  std::optional<WsBridge> bridge_;
  std::optional<CorsMiddleware> relay_;
  frame::Engine engine_{frame::EngineOptions{}};
  std::optional<frame::HttpServer> server_;
  std::thread thread_;
};

// Answers every request with {} and notes its request line as it arrived.
asio::awaitable<void> NoteRequestLines(RawServer& server, RawServer::Peer& p) {
  for (;;) {
    std::string head = co_await RawServer::ReadHead(p);
    if (head.empty()) co_return;
    server.Note(RawServer::RequestLine(head));
    co_await RawServer::Write(p, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  }
}

TEST(RelayTargets, ReachTheBackendByteForByte) {
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"GET", "/pelix/api/v1/clients?ids[]=1&ids[]=2"},
      {"GET", "/pelix/api/v1/x?q={a|b}^&r=[1]&s=`'\"<>\\"},
      {"GET", "/pelix/api/v1/x?p=%&q=%zz&r=100%"},
      {"GET", "/pelix/api/v1/x?name=\xc3\xa9t\xc3\xa9"},
      {"GET", "/pelix/api/v1/\xc3\xa9t\xc3\xa9/\xff"},
      {"GET", "/pelix/api/v1/a/../b/./c//d"},
      {"GET", "/pelix/api/v1/x?a=1#frag"},
      {"GET", "//evil.example/pelix/api/v1/x"},
      {"GET", "/pelix/api/v1/x@evil.example:80/y"},
      {"POST", "/pelix/api/v1/a/../login?x[]=1"},
      {"PUT", "/pelix/api/v1/a/../b?v=\xe2\x82\xac"},
      {"DELETE", "/pelix/api/v1/a/./b?k={}"},
  };
  RawServer backend(NoteRequestLines);
  RelayRig rig(backend.Base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string body = c.method == "GET" ? "" : "Content-Length: 0\r\n";
    auto res = rig.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\n" + body + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{}");
    auto notes = backend.Notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), c.method + " " + c.target + " HTTP/1.1");
  }
  EXPECT_EQ(backend.Notes().size(), cases.size());
}

// A URL holding "ws" goes to the WebSocket bridge, which refuses a plain GET,
// unless the "ws" is only in the value of a secret parameter: a token passed
// in the query is random text.
TEST(RelayDispatch, TheWebSocketMarkerIsNotLookedForInSecrets) {
  struct Case {
    std::string target;
    bool bridged;
  };
  const std::vector<Case> cases = {
      {"/pelix/api/v1/clients?token=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.wsX", false},
      {"/pelix/api/v1/x?Access_Token=aws&page=1", false},
      {"/pelix/api/v1/x?password=ws", false},
      {"/pelix/api/v1/news", true},
      {"/pelix/api/v1/list?shows=1", true},
      {"/pelix/api/v1/x?token=abc&q=ws", true},
      {"/pelix/api/v1/x?q=%77s", false},  // not spelled out in the URL text
  };
  RawServer backend(NoteRequestLines);
  RelayRig rig(backend.Base());
  std::size_t relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = rig.Exchange("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    if (c.bridged) {
      EXPECT_EQ(res.result_int(), 400);
      EXPECT_EQ(res.body(), "Bad Request\n");
    } else {
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "{}");
      ++relayed;
      auto notes = backend.Notes();
      ASSERT_EQ(notes.size(), relayed);
      EXPECT_EQ(notes.back(), "GET " + c.target + " HTTP/1.1");
    }
  }
  EXPECT_EQ(backend.Notes().size(), relayed);
}

// An upload of `total` bytes of which the caller sends only `sent` for now.
std::string UploadHead(std::size_t total) {
  return "POST /pelix/api/v1/upload HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(total) + "\r\n\r\n";
}

// Reads a request head, answers 400 at once without reading the body, and
// then either closes or keeps reading whatever comes.
RawServer::Session EarlyAnswer(bool thenClose) {
  return [thenClose](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    std::string head = co_await RawServer::ReadHead(p);
    if (head.empty()) co_return;
    server.Note(RawServer::RequestLine(head));
    co_await RawServer::Write(p,
                              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                              "\r\n{\"error\":\"no\"}");
    if (!thenClose) co_await RawServer::UntilClosed(p);
  };
}

// The backend answers while the caller is still sending its body: the answer
// reaches the caller at once, and the caller may then hang up mid-body.
TEST(RelayUpload, EarlyBackendAnswerReachesTheCallerAtOnce) {
  for (bool thenClose : {true, false}) {
    SCOPED_TRACE(thenClose ? "backend closes" : "backend keeps reading");
    RawServer backend(EarlyAnswer(thenClose));
    RelayRig rig(backend.Base());
    {
      auto s = rig.Connect();
      asio::write(*s, asio::buffer(UploadHead(1 << 20) + std::string(10000, 'x')));
      beast::flat_buffer buf;
      auto res = RelayRig::Read(*s, buf);
      EXPECT_EQ(res.result_int(), 400);
      EXPECT_EQ(res.body(), "{\"error\":\"no\"}");
      // The caller goes away with its body half sent.
    }
    // The listener still serves.
    auto again = rig.Exchange(UploadHead(3) + "abc");
    EXPECT_EQ(again.result_int(), 400);
  }
}

// After an early answer the rest of a small body is drained and the
// connection serves the next request; a large rest closes it.
TEST(RelayUpload, AfterAnEarlyAnswerTheRestIsDrainedOrTheConnectionCloses) {
  RawServer backend(EarlyAnswer(true));
  RelayRig rig(backend.Base());
  {
    auto s = rig.Connect();
    asio::write(*s, asio::buffer(UploadHead(100000) + std::string(10000, 'x')));
    beast::flat_buffer buf;
    EXPECT_EQ(RelayRig::Read(*s, buf).result_int(), 400);
    asio::write(*s, asio::buffer(std::string(90000, 'y') + UploadHead(1) + "z"));
    EXPECT_EQ(RelayRig::Read(*s, buf).result_int(), 400) << "the next request on the same connection";
  }
  auto s = rig.Connect();
  asio::write(*s, asio::buffer(UploadHead(64 << 20) + std::string(10000, 'x')));
  beast::flat_buffer buf;
  auto res = RelayRig::Read(*s, buf);
  // The backend closes on a body it has not read, which resets the
  // connection: now and then the reset reaches the relay before the answer,
  // and the relay rightly has no answer to give (500).
  EXPECT_TRUE(res.result_int() == 400 || res.result_int() == 500) << res.result_int();
  // The caller keeps sending; the listener reads at most a bounded rest.
  std::string more(1 << 20, 'y');
  beast::error_code ec;
  for (int i = 0; i < 64 && !ec; ++i) asio::write(*s, asio::buffer(more), ec);
  EXPECT_TRUE(ec) << "64 MiB were taken in after the answer";
}

// A backend that reads the head and then says nothing: the transfer ends by
// its time-out while the relay waits for more of the caller's body.
TEST(RelayUpload, TransferTimingOutWhileTheBodyIsAwaited) {
  RawServer backend([](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    std::string head = co_await RawServer::ReadHead(p);
    if (head.empty()) co_return;
    server.Note(RawServer::RequestLine(head));
    co_await RawServer::UntilClosed(p);
    server.Note("closed");
  });
  RelayRig rig(backend.Base(), 300ms);
  {
    auto s = rig.Connect();
    asio::write(*s, asio::buffer(UploadHead(1 << 20) + std::string(10000, 'x')));
    beast::flat_buffer buf;
    auto res = RelayRig::Read(*s, buf);
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "null");
  }
  auto again = rig.Exchange("GET /pelix/api/v1/x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(again.result_int(), 500);
}

// ---- Backend answers: limits, exports, redirects -----------------------------

using testsupport::Chunked;
using testsupport::Endless;
using testsupport::Head;
using testsupport::Length;
using testsupport::Serve;

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

bool Logged(const std::vector<std::string>& lines, std::string_view a, std::string_view b) {
  for (const auto& l : lines)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

// Bytes that show a lost or repeated piece, behind a PDF signature.
std::string ExportBody(std::size_t size) {
  std::string s = "%PDF-1.4\n";
  while (s.size() < size) s += static_cast<char>('a' + (s.size() * 7 + s.size() / 4096) % 26);
  return s;
}

// Answers decoded and encoded again are read up to the client's limit,
// counted after decompression; beyond it they take the failure path.
TEST(RelayAnswers, BodiesBeyondTheLimitTakeTheFailurePath) {
  const std::string bomb = testsupport::GzipBomb(64);
  struct Case {
    std::string name;
    std::string target;
    RawServer::Session backend;
  };
  const std::vector<Case> cases = {
      {"gzip bomb on a JSON route", "/pelix/api/v1/laninfo",
       Serve(Head("200 OK", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n" + Length(bomb.size())) +
             bomb)},
      {"endless body on a JSON route", "/pelix/api/v1/clients?page=1",
       Endless(Head("200 OK", "Transfer-Encoding: chunked\r\n"), true)},
      {"gzip bomb as an export's error answer", "/pelix/api/v1/system/backup",
       Serve(Head("404 Not Found", "Content-Encoding: gzip\r\n" + Length(bomb.size())) + bomb)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer backend(c.backend);
    RelayRig rig(backend.Base(), 30s, 1 << 20);
    auto res = rig.Exchange(Get(c.target));
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "null");
    EXPECT_TRUE(Logged(rig.Lines(), "API request error : ", "answer body exceeds 1048576 bytes"));
  }
}

// A 200 export passes through as it arrives: the same bytes, the backend's
// Content-Disposition, a sniffed type and no other backend header. The
// announced length stands; without one (or when the body was decoded) the
// answer goes chunked.
TEST(RelayExport, StreamsTheBackendsBytes) {
  const std::string body = ExportBody(3 << 20);
  const std::string gzipped = testsupport::Gzip(body);
  const std::string fields = "Content-Type: text/html\r\nX-Backend: yes\r\n";
  const std::string disposition = "Content-Disposition: attachment; filename=backup.bin\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::string body;
    std::optional<std::string> length;  // nullopt: chunked
    std::string disposition;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"with a length", Head("200 OK", fields + disposition + Length(body.size())) + body, body,
       std::to_string(body.size()), "attachment; filename=backup.bin", "application/pdf"},
      {"chunked", Head("200 OK", fields + disposition + "Transfer-Encoding: chunked\r\n") + Chunked(body), body,
       std::nullopt, "attachment; filename=backup.bin", "application/pdf"},
      {"gzip, decoded", Head("200 OK", fields + "Content-Encoding: gzip\r\n" + Length(gzipped.size())) + gzipped, body,
       std::nullopt, "", "application/pdf"},
      {"shorter than the sniffed part",
       Head("200 OK", fields + disposition + "Transfer-Encoding: chunked\r\n") + Chunked("plain words"), "plain words",
       "11", "attachment; filename=backup.bin", "text/plain; charset=utf-8"},
      {"empty", Head("200 OK", fields + Length(0)), "", "0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer backend(Serve(c.answer));
    RelayRig rig(backend.Base());
    auto s = rig.Connect();
    asio::write(*s, asio::buffer(Get("/pelix/api/v1/system/backup")));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(*s, buf, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body() == c.body) << res.body().size() << " bytes of " << c.body.size();
    EXPECT_EQ(res[http::field::content_disposition], c.disposition);
    EXPECT_EQ(res.count(http::field::content_disposition), 1u);
    EXPECT_EQ(res[http::field::content_type], c.type);
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.count("X-Backend"), 0u);
    EXPECT_EQ(res.count(http::field::content_encoding), 0u);
    if (c.length) {
      EXPECT_EQ(res[http::field::content_length], *c.length);
      EXPECT_FALSE(parser.chunked());
    } else {
      EXPECT_EQ(res.count(http::field::content_length), 0u);
      EXPECT_TRUE(parser.chunked());
    }
    // The connection serves on.
    asio::write(*s, asio::buffer(Get("/pelix/api/v1/system/backup")));
    http::response_parser<http::string_body> again;
    again.body_limit(64 << 20);
    http::read(*s, buf, again, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(again.get().body() == c.body);
  }
}

// An export that breaks off after its first bytes went out cannot pass for
// complete: the caller's answer ends early and the connection closes. One
// that breaks off before anything went out takes the failure path.
TEST(RelayExport, ACutOffExportDoesNotLookComplete) {
  const std::string body = ExportBody(1 << 20);
  const std::string part = body.substr(0, 300000);
  const std::string chunked = Chunked(body);
  struct Case {
    std::string name;
    std::string answer;
    bool started;  // the first bytes reach the caller
  };
  const std::vector<Case> cases = {
      {"fewer bytes than announced", Head("200 OK", Length(body.size())) + part, true},
      {"no last chunk", Head("200 OK", "Transfer-Encoding: chunked\r\n") + chunked.substr(0, chunked.size() - 5), true},
      {"cut before the sniffed part", Head("200 OK", Length(body.size())) + body.substr(0, 100), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer backend(Serve(c.answer, true));
    RelayRig rig(backend.Base());
    auto s = rig.Connect();
    asio::write(*s, asio::buffer(Get("/pelix/api/v1/system/backup")));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(*s, buf, parser, ec);
    if (c.started) {
      // The connection closed before the end of the body.
      EXPECT_EQ(ec, http::error::partial_message) << ec.message();
      EXPECT_EQ(parser.get().result_int(), 200);
      const auto& got = parser.get().body();
      EXPECT_LE(got.size(), body.size());
      EXPECT_EQ(body.compare(0, got.size(), got), 0);
      EXPECT_TRUE(Logged(rig.Lines(), "API request error : ", ""));
    } else {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(parser.get().result_int(), 500);
      EXPECT_EQ(parser.get().body(), "null");
    }
  }
}

// A caller that goes away mid-export ends the download: the relay stops at
// the first write that fails and lets go of the backend's connection,
// instead of fetching the rest of a body nobody will read.
TEST(RelayExport, ACallerGoneEndsTheDownload) {
  RawServer backend(Endless(Head("200 OK", "Transfer-Encoding: chunked\r\n"), true));
  RelayRig rig(backend.Base());
  {
    auto s = rig.Connect();
    asio::write(*s, asio::buffer(Get("/pelix/api/v1/system/backup")));
    char some[4096];
    s->read_some(asio::buffer(some));
    // Unread bytes are waiting: the close resets the connection.
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (backend.Notes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend.Notes(), std::vector<std::string>{"closed"});
}

// Answers by request target: a redirect elsewhere, a redirect on the
// backend itself, and the place it leads to.
RawServer::Session Redirecting(std::string elsewhere) {
  return [elsewhere](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await RawServer::ReadHead(p);
      if (head.empty()) co_return;
      std::string line = RawServer::RequestLine(head);
      server.Note(line);
      std::string body = "{\"moved\":true}";
      std::string answer;
      if (line.find(" /pelix/api/v1/here ") != std::string::npos ||
          line.find("/system/backup?here") != std::string::npos)
        answer = Head("302 Found", "Location: /pelix/api/v1/new\r\n" + Length(body.size())) + body;
      else if (line.find(" /pelix/api/v1/new ") != std::string::npos)
        answer = Head("200 OK", Length(12)) + "{\"at\":\"new\"}";
      else
        answer = Head("302 Found", "Location: " + elsewhere + "\r\n" + Length(body.size())) + body;
      if (!co_await testsupport::WriteAll(p, answer)) co_return;
    }
  };
}

// The backend cannot send the service to another host or port: such a
// redirect is relayed as the backend's answer. One on the backend itself
// is followed.
TEST(RelayRedirects, OnlyRedirectsOnTheBackendAreFollowed) {
  RawServer other(Serve(Head("200 OK", Length(16)) + "{\"secret\":true}\n"));
  RawServer backend(Redirecting(other.Base() + "/secret"));
  RelayRig rig(backend.Base());
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/pelix/api/v1/away", 302, "{\"moved\":true}"},
      {"/pelix/api/v1/system/backup", 302, "{\"moved\":true}"},
      {"/pelix/api/v1/here", 200, "{\"at\":\"new\"}"},
      {"/pelix/api/v1/system/backup?here", 200, "{\"at\":\"new\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = rig.Exchange(Get(c.target));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.count(http::field::location), 0u);
  }
  EXPECT_TRUE(other.Notes().empty());
}

// A 307 to a streamed upload is the answer: the body is gone and is not
// sent again, and the caller gets the redirect, not a 500.
TEST(RelayRedirects, A307ToAStreamedUploadIsRelayed) {
  RawServer backend([](RawServer& server, RawServer::Peer& p) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await RawServer::ReadHead(p);
      if (head.empty()) co_return;
      auto body = co_await RawServer::ReadChunked(p);
      server.Note(RawServer::RequestLine(head) + " " + body.value_or("(cut)"));
      std::string moved = "{\"moved\":true}";
      co_await testsupport::WriteAll(
          p, Head("307 Temporary Redirect", "Location: /pelix/api/v1/again\r\n" + Length(moved.size())) + moved);
    }
  });
  RelayRig rig(backend.Base());
  auto res = rig.Exchange(UploadHead(5) + "hello");
  EXPECT_EQ(res.result_int(), 307);
  EXPECT_EQ(res.body(), "{\"moved\":true}");
  EXPECT_EQ(backend.Notes(), std::vector<std::string>{"POST /pelix/api/v1/upload HTTP/1.1 hello"});
}

// Notes the request head, then whether the chunked body arrived whole (up
// to its last chunk) or was cut off; answers only a whole one.
asio::awaitable<void> NoteUploadEnd(RawServer& server, RawServer::Peer& p) {
  std::string head = co_await RawServer::ReadHead(p);
  if (head.empty()) co_return;
  server.Note("head");
  auto body = co_await RawServer::ReadChunked(p);
  server.Note(body ? "whole body" : "cut");
  if (body)
    co_await RawServer::Write(p, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

// Waits (10 s at most, so that a broken test fails instead of hanging)
// until the backend has noted `count` things.
std::vector<std::string> AwaitNotes(const RawServer& backend, std::size_t count) {
  for (int i = 0; i < 1000 && backend.Notes().size() < count; ++i) std::this_thread::sleep_for(10ms);
  return backend.Notes();
}

// A caller's chunked body that breaks its framing: the caller gets 400 and
// the connection closes, and the backend never sees the body end.
TEST(RelayUpload, MalformedChunkedBodyIsRefusedAndNeverEndedUpstream) {
  struct Case {
    const char* name;
    std::string first;  // sent, and relayed, before the fault
    std::string fault;
  };
  const Case cases[] = {
      {"bad chunk size", "5\r\nhello\r\n", "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than declared", "5\r\nhello\r\n", "3\r\nabcdef\r\n0\r\n\r\n"},
      {"size beyond 64 bits", "5\r\nhello\r\n", "10000000000000003\r\nabc\r\n0\r\n\r\n"},
      {"bad chunk size first", "", "zz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer backend(NoteUploadEnd);
    RelayRig rig(backend.Base());
    auto s = rig.Connect();
    asio::write(
        *s, asio::buffer("POST /pelix/api/v1/upload HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" +
                         c.first));
    if (!c.first.empty()) {
      ASSERT_EQ(AwaitNotes(backend, 1).size(), 1u) << "the upload started";
    }
    asio::write(*s, asio::buffer(c.fault));
    beast::flat_buffer buf;
    auto res = RelayRig::Read(*s, buf);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_TRUE(RelayRig::Closed(*s, buf));
    if (c.first.empty()) {
      EXPECT_EQ(backend.Connections(), 0) << "nothing went out";
    } else {
      EXPECT_EQ(AwaitNotes(backend, 2), (std::vector<std::string>{"head", "cut"}));
    }
  }
}

// The sign-in route reads the whole body before it calls the backend: a
// body that breaks its framing after a complete JSON text is refused, and
// nothing is sent on.
TEST(RelayUpload, MalformedChunkedSignInIsRefusedAndNotSentOn) {
  RawServer backend(NoteRequestLines);
  RelayRig rig(backend.Base());
  auto s = rig.Connect();
  const std::string json = "{\"username\":\"a\",\"password\":\"b\"}";
  std::ostringstream size;
  size << std::hex << json.size();
  asio::write(*s, asio::buffer("POST /pelix/api/v1/zid_login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n" +
                               size.str() + "\r\n" + json + "\r\nzz\r\n"));
  beast::flat_buffer buf;
  auto res = RelayRig::Read(*s, buf);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(RelayRig::Closed(*s, buf));
  EXPECT_EQ(backend.Connections(), 0);
}

// The sign-in route reads a bounded body: beyond the bound it is no sign-in,
// and nothing is sent on.
TEST(RelayUpload, OversizedSignInBodyIsNotReadWholeNorSentOn) {
  RawServer backend(NoteRequestLines);
  RelayRig rig(backend.Base());
  auto s = rig.Connect();
  const std::size_t size = (std::size_t{34} << 20);  // past the 33 MiB bound
  std::string body = "{\"username\":\"a\",\"password\":\"b\",\"pad\":\"" + std::string(size, 'x') + "\"}";
  asio::write(*s, asio::buffer("POST /pelix/api/v1/zid_login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n"));
  boost::system::error_code ec;
  asio::write(*s, asio::buffer(body), ec);  // the service may stop reading and close
  beast::flat_buffer buf;
  RelayRig::Read(*s, buf);  // whatever answers missing sign-in values
  EXPECT_EQ(backend.Connections(), 0);
  std::string all;
  for (const auto& l : rig.Lines()) all += l + "\n";
  EXPECT_NE(all.find("request body too large"), std::string::npos) << all.substr(0, 2000);
}

// A backend that cannot be reached, or a target it cannot take: the failure
// texts name the URL, and a secret in its query (or in the Referer's) shows
// in no log line (text, JSON file, access log) nor in the answer.
TEST(RelayFailure, SecretsInTheQueryStayOutOfEveryLogAndTheAnswer) {
  struct Case {
    std::string method;
    std::string target;
  };
  const std::string secret = "Zq-query-secret";
  const std::vector<Case> cases = {
      {"GET", "/pelix/api/v1/x?token=" + secret + "&access_token=" + secret + "&q=1"},
      {"PUT", "/pelix/api/v1/x?a=1&ztoken=" + secret},
      {"GET", "http://a/pelix/api/v1/x?sid=" + secret},
      {"DELETE", "http://a/pelix/api/v1/x?password=" + secret},
  };
  RelayRig rig("http://127.0.0.1:1");  // nothing listens on port 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string body = c.method == "GET" ? "" : "Content-Length: 0\r\n";
    auto res = rig.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\nReferer: http://a/ui?token=" + secret +
                            "\r\n" + body + "\r\n");
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body().find(secret), std::string::npos) << res.body();
    for (const auto& field : res.base()) EXPECT_EQ(field.value().find(secret), std::string::npos) << field.value();
  }
  auto lines = rig.Lines();
  auto files = rig.FileLines();
  std::size_t failures = 0;
  for (const auto& l : lines) failures += l.find("API request error") != std::string::npos;
  EXPECT_EQ(failures, cases.size()) << "each failure is logged, its URL with it";
  EXPECT_FALSE(files.empty());
  lines.insert(lines.end(), files.begin(), files.end());
  for (const auto& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// What the relay logs of a backend's answer: members named for secrets show
// "*" (a body that decodes is written re-encoded), a body that cannot hold
// one shows byte for byte, and the caller still gets the secrets.
TEST(RelayAnswerLog, SecretsInBackendAnswersAreMaskedInTheLogOnly) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string answer;                 // the backend's body
    std::vector<std::string> messages;  // the log lines about it
    bool callerGetsSecrets = true;
  };
  // Every secret holds "Zq", which nothing else does.
  const Case cases[] = {
      {"paginated list",
       "GET",
       "/pelix/api/v1/clients?page=1",
       R"({"result":[{"name":"a","access_token":"Zq1"}],"total":1})",
       {R"(PelixPro API Response : {"result":[{"access_token":"*","name":"a"}],"total":1})"}},
      {"machine_info",
       "GET",
       "/pelix/api/v2/system/machine_info",
       R"({"result":{"model":"m","gatex_token":"Zq2"}})",
       {R"(PelixPro API Response : {"result":{"gatex_token":"*","model":"m"}})"}},
      {"machine_info that is no JSON",
       "GET",
       "/pelix/api/v2/system/machine_info",
       R"({"password":"Zq3",)",
       {R"(PelixPro API Response : {"password":"*",)",
        R"(Wrong response in v2/system/machine_info API result = {"password":"*",)"},
       false},
      {"any other answer",
       "POST",
       "/pelix/api/v1/other",
       R"({"error_code":0,"result":{"RefreshToken":"Zq4","newPassword":"Zq5","n":[1,2]}})",
       {R"(PelixPro API Response : {"error_code":0,"result":{"RefreshToken":"*","n":[1,2],"newPassword":"*"}})"}},
      {"no secret word: as it came",
       "PUT",
       "/pelix/api/v1/other",
       R"({"b":1,  "a":"x"})",
       {R"(PelixPro API Response : {"b":1,  "a":"x"})"},
       false},
  };
  testsupport::LoopbackServer backend(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.SetHandler([&c](const testsupport::Received&) {
      testsupport::Answer a;
      a.res.set(http::field::content_type, "application/json");
      a.res.body() = c.answer;
      return a;
    });
    RelayRig rig(backend.Base());
    std::string body = c.method == "GET" ? "" : "Content-Length: 0\r\n";
    auto res = rig.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\n" + body + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
    if (c.callerGetsSecrets) {
      EXPECT_NE(res.body().find("Zq"), std::string::npos) << res.body();
    }
    std::vector<std::string> messages;
    for (const auto& line : rig.Lines()) messages.push_back(testsupport::FieldOf(line, "msg"));
    for (const auto& want : c.messages) EXPECT_THAT(messages, ::testing::Contains(want));
    auto lines = rig.Lines();
    auto files = rig.FileLines();
    EXPECT_FALSE(files.empty());
    lines.insert(lines.end(), files.begin(), files.end());
    for (const auto& l : lines) EXPECT_EQ(l.find("Zq"), std::string::npos) << l;
  }
}

// The relay's own lines about a request: the URL with its query masked and
// the headers with credentials hidden.
TEST(RelayRequestLog, UrlAndHeadersShowNoCredentials) {
  testsupport::LoopbackServer backend([](const testsupport::Received&) {
    testsupport::Answer a;
    a.res.body() = "{}";
    return a;
  });
  RelayRig rig(backend.Base());
  auto res = rig.Exchange(
      "GET /pelix/api/v1/x?token=ZqA&q=1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer ZqB\r\nCookie: sid=ZqC\r\n"
      "Referer: http://a/ui?pwd=ZqD&tab=2\r\nX-Other: v\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].request.target(), "/pelix/api/v1/x?token=ZqA&q=1") << "sent on as it came";
  std::vector<std::string> messages;
  for (const auto& line : rig.Lines()) messages.push_back(testsupport::FieldOf(line, "msg"));
  for (const char* want :
       {"CorsMiddleware url : /pelix/api/v1/x?token=*&q=1", "CorsMiddleware url. : /pelix/api/v1/x?token=*&q=1",
        "CorsMiddleware method : GET", "CorsMiddleware body : {}",
        "CorsMiddleware Header : map[Authorization:[*] Cookie:[*] Host:[a] "
        "Referer:[http://a/ui?pwd=*&tab=2] X-Other:[v]]"})
    EXPECT_THAT(messages, ::testing::Contains(want));
  auto lines = rig.Lines();
  auto files = rig.FileLines();
  lines.insert(lines.end(), files.begin(), files.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("Zq"), std::string::npos) << l;
}

// Header names in byte order (capitals first), the values of a repeated
// name in the order they came, every Referer masked on its own.
TEST(RelayRequestLog, HeaderTableOrder) {
  testsupport::LoopbackServer backend([](const testsupport::Received&) {
    testsupport::Answer a;
    a.res.body() = "{}";
    return a;
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "map[]"},
      {"x-low: 1\r\nX-Up: 2\r\nA: 3\r\n", "map[A:[3] X-Up:[2] x-low:[1]]"},
      {"X-R: 2\r\nA: a\r\nX-R: 1\r\nX-R: 3\r\n", "map[A:[a] X-R:[2 1 3]]"},
      {"Referer: /a?token=Zq1\r\nCookie: Zq2\r\nReferer: http://b/c?password=Zq3&x=" + std::string(40, 'y') +
           "\r\nB: b\r\n",
       "map[B:[b] Cookie:[*] Referer:[/a?token=* http://b/c?password=*&x=" + std::string(40, 'y') + "]]"},
  };
  for (const auto& [headers, want] : cases) {
    SCOPED_TRACE(want);
    RelayRig rig(backend.Base());
    auto res = rig.Exchange("GET /pelix/api/v1/x HTTP/1.0\r\n" + headers + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
    std::vector<std::string> messages;
    for (const auto& line : rig.Lines()) messages.push_back(testsupport::FieldOf(line, "msg"));
    EXPECT_THAT(messages, ::testing::Contains("CorsMiddleware Header : " + want));
  }
}

// ---- A kept backend connection that dies ---------------------------------------

// The backend answers the first request on a connection and dies on the
// second once it is in (FIN or RST); later connections answer too. The
// relay calls over one kept connection.
struct DeadKeptConnection {
  std::string name;
  testsupport::Turn::End end;
};
const std::vector<DeadKeptConnection> DEATHS = {{"closed (FIN)", testsupport::Turn::End::Close},
                                                {"reset (RST)", testsupport::Turn::End::Reset}};

testsupport::Script DiesOnTheSecond(testsupport::Turn::End end) {
  return [end](int connection, int request) {
    const std::string json = testsupport::OkAnswer("{\"n\":1}");
    if (connection == 0 && request == 1) return testsupport::Turn{"", end};
    return testsupport::Turn{json};
  };
}

// The request lines the backend noted, by connection.
std::vector<std::string> RequestsSeen(const RawServer& backend) {
  std::vector<std::string> out;
  for (const auto& n : backend.Notes())
    if (n.find(" HTTP/1.1") != std::string::npos) out.push_back(n);
  return out;
}

// A relayed POST that meets a dead kept connection is sent once: the caller
// gets the relay's answer for no answer (500, null), never a second POST.
// A streamed body cannot be sent twice in any case.
TEST(RelayDeadConnection, AStreamedPostIsSentOnceAndAnsweredAsAFailure) {
  for (const auto& death : DEATHS) {
    SCOPED_TRACE(death.name);
    RawServer backend(testsupport::Scripted(DiesOnTheSecond(death.end)));
    RelayRig rig(backend.Base());
    const std::string post =
        "POST /pelix/api/v1/item HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
        "{\"a\":1}";
    auto first = rig.Exchange(post);
    EXPECT_EQ(first.result_int(), 200);
    auto second = rig.Exchange(post);
    EXPECT_EQ(second.result_int(), 500);
    EXPECT_EQ(second.body(), "null");
    EXPECT_EQ(RequestsSeen(backend),
              (std::vector<std::string>{"0: POST /pelix/api/v1/item HTTP/1.1", "0: POST /pelix/api/v1/item HTTP/1.1"}));
  }
}

// The same for a POST whose body is whole when it leaves: one without a
// body, and the ZID sign-in, which carries a password.
TEST(RelayDeadConnection, AWholePostIsSentOnceAndAnsweredAsAFailure) {
  struct Case {
    std::string request;
    std::string line;  // as the backend sees it
  };
  const std::string ZID = R"({"username":"u","password":"pw-secret"})";
  const std::vector<Case> cases = {
      {"POST /pelix/api/v1/item HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "POST /pelix/api/v1/item HTTP/1.1"},
      {"POST /pelix/api/v1/zid_login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(ZID.size()) + "\r\n\r\n" + ZID,
       "POST /pelix/api/v1/login HTTP/1.1"},
  };
  for (const auto& death : DEATHS)
    for (const auto& c : cases) {
      SCOPED_TRACE(death.name + ", " + c.line);
      RawServer backend(testsupport::Scripted(DiesOnTheSecond(death.end)));
      RelayRig rig(backend.Base());
      EXPECT_EQ(rig.Exchange(c.request).result_int(), 200);
      auto second = rig.Exchange(c.request);
      EXPECT_EQ(second.result_int(), 500);
      EXPECT_EQ(second.body(), "null");
      EXPECT_EQ(RequestsSeen(backend), (std::vector<std::string>{"0: " + c.line, "0: " + c.line}));
    }
}

// A caller that announces a body and sends none of it holds the relay no
// longer than the outbound time-out, and nothing reaches the backend.
TEST(RelayUpload, ACallerThatNeverSendsItsBodyIsBoundedByTheTimeout) {
  RawServer backend(NoteRequestLines);
  RelayRig rig(backend.Base(), 300ms);
  auto s = rig.Connect();
  asio::write(*s, asio::buffer(UploadHead(100)));
  beast::flat_buffer buf;
  auto res = RelayRig::Read(*s, buf);
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "null");
  EXPECT_TRUE(backend.Notes().empty());
}

}  // namespace
}  // namespace relay
