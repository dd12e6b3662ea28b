/*
 * Drives the engine, its recovery handler and Context against a fake exchange held in memory, and
 * checks routing, redirects, status handling, faults and failed writes. A test registers handlers,
 * then runs one request on an io_context until the coroutine ends. serve() suits tests that look
 * at the response a client would get; serveUnfinished() and the direct co_spawn calls suit those
 * that examine the Context or the exchange afterwards. Handlers report back through variables
 * captured by reference, which have to outlive the run.
 */
#include "frame/http/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include "frame/core/url_text.h"
#include "frame/http/recovery.h"
#include "frame/log/logger.h"
#include "support/fake_exchange.h"

namespace {

using frame::Context;
using frame::NamedHandler;
using frametest::FakeExchange;
using frametest::MakeRequest;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Writes "name>" before the rest of the chain and "<name" after it, so nesting can be read from
// the log: "mw1>", "late>", "<late", "<mw1" means that late ran inside mw1. The log is held by
// reference and must outlive the handler.
NamedHandler trace(std::string name, std::vector<std::string>& log, bool next = true) {
  return {name, [name, &log, next](Context& ctx) -> asio::awaitable<void> {
            log.push_back(name + ">");
            if (next) co_await ctx.Next();
            log.push_back("<" + name);
          }};
}

NamedHandler answer(std::string text) {
  // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
  // stored handler has to live until the coroutine is done; text would dangle otherwise.
  return {"answer", [text](Context& ctx) -> asio::awaitable<void> { co_await ctx.Send(200, text); }};
}

struct Served {
  http::response<http::string_body> res;
  std::string raw;
};

// The caller gives the target as received and the decoded path separately, and has to keep them
// consistent. The exchange and io_context are local to the call, so the response and the raw bytes
// are handed back by value.
Served serve(const frame::Engine& e, http::verb m, std::string target, std::string path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context ioc;
  FakeExchange ex(ioc);
  auto req = MakeRequest(m, target, headers);
  Context ctx(ex, req, path, "127.0.0.1");
  frametest::RunContext(ctx, ioc, [&](Context& c) { return e.Serve(c); });
  return {ex.Response(m == http::verb::head), ex.out};
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine(frame::EngineOptions{}) {
    // Registered before the routes, so both of their chains begin with it.
    engine.Use(trace("mw1", log));
    engine.Handle("GET", "/:device/api/v1/laninfo", {answer("lan")});
    engine.Handle("POST", "/:device/api/v1/login", {answer("login")});
    // Added after the routes: acts only on unrouted requests.
    engine.Use(trace("late", log));
  }
  // Declared before the engine, so it is destroyed after the handlers that refer to it.
  std::vector<std::string> log;
  frame::Engine engine;
};

TEST_F(EngineTest, RouteChainIsFixedAtRegistration) {
  auto s = serve(engine, http::verb::get, "/pelix/api/v1/laninfo", "/pelix/api/v1/laninfo");
  EXPECT_EQ(s.res.result_int(), 200);
  EXPECT_EQ(s.res.body(), "lan");
  // "late" is missing because the route's chain was put together when Handle() ran, before that
  // middleware was added.
  EXPECT_EQ(log, (std::vector<std::string>{"mw1>", "<mw1"}));
}

TEST_F(EngineTest, NotFoundChainHasEveryMiddlewareAndAnswers404) {
  auto s = serve(engine, http::verb::get, "/pelix/api/v1/clients", "/pelix/api/v1/clients");
  EXPECT_EQ(s.res.result_int(), 404);
  // No final newline here and no charset in the type, unlike the 404 of the static file handler.
  EXPECT_EQ(s.res.body(), "404 page not found");
  EXPECT_EQ(s.res[http::field::content_type], "text/plain");
  EXPECT_EQ(log, (std::vector<std::string>{"mw1>", "late>", "<late", "<mw1"}));
}

TEST_F(EngineTest, KnownPathWithAnotherMethodIsUnrouted) {
  auto s = serve(engine, http::verb::delete_, "/pelix/api/v1/laninfo", "/pelix/api/v1/laninfo");
  EXPECT_EQ(s.res.result_int(), 404);
  // Two middlewares with two entries each: the unrouted chain ran, where the route's own chain
  // would have left two entries.
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(EngineTest, DeviceSegmentIsFreeButTheRestIsExact) {
  // ":device" takes one whole path segment whatever its text; the other segments must match with
  // case, so "API" is not "api".
  EXPECT_EQ(serve(engine, http::verb::get, "/anything/api/v1/laninfo", "/anything/api/v1/laninfo").res.body(), "lan");
  EXPECT_EQ(serve(engine, http::verb::get, "/pelix/API/v1/laninfo", "/pelix/API/v1/laninfo").res.result_int(), 404);
}

// GET is redirected with 301 and POST with 307, which obliges the client to repeat the method and
// body. The query is kept. A forwarded prefix is cleaned and joined with "/" to the slashless
// path: "/ui/../x/./" becomes "/x", which with "/a" gives "/x//a". A prefix that cleans to "/"
// adds nothing. "/assets/" and "/x/" show that the target of the redirect need not be a route.
TEST_F(EngineTest, TrailingSlashRedirects) {
  struct Case {
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {http::verb::get, "/pelix/api/v1/laninfo/", {}, 301, "/pelix/api/v1/laninfo"},
      {http::verb::get, "/pelix/api/v1/laninfo/?a=1&b", {}, 301, "/pelix/api/v1/laninfo?a=1&b"},
      {http::verb::post, "/pelix/api/v1/login/", {}, 307, "/pelix/api/v1/login"},
      {http::verb::get, "/assets/", {}, 301, "/assets"},
      {http::verb::post, "/x/", {}, 307, "/x"},
      {http::verb::get, "//", {}, 301, "/"},
      {http::verb::get, "/a/", {{"X-Forwarded-Prefix", "/ui"}}, 301, "/ui//a"},
      {http::verb::get, "/a/", {{"X-Forwarded-Prefix", "/ui/../x/./"}}, 301, "/x//a"},
      {http::verb::get, "/a/", {{"X-Forwarded-Prefix", "/\\evil.example"}}, 301, "/evil.example//a"},
      {http::verb::get, "/a/", {{"X-Forwarded-Prefix", "//"}}, 301, "/a"},
  };
  for (const auto& c : cases) {
    // None of these targets contains an escape, so the part before the query is already the
    // decoded path.
    std::string path = c.target.substr(0, c.target.find('?'));
    auto s = serve(engine, c.method, c.target, path, c.headers);
    EXPECT_EQ(s.res.result_int(), c.status) << c.target;
    EXPECT_EQ(s.res[http::field::location], c.location) << c.target;
  }
  // The log gathers entries over the whole loop, so one check at the end covers the cases above.
  EXPECT_TRUE(log.empty()) << "no handler runs for a redirect";
}

TEST_F(EngineTest, RedirectLocationStaysOnThisSite) {
  // The router decodes the path; the Location carries it escaped again, so
  // a decoded backslash, "?" or "#" can neither name another host nor turn
  // the path into a query or a fragment.
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string location;
  };
  // "%0D%0A" decodes to a line break that would end the header line; escaped again it stays within
  // the Location value. The colon after "Set-Cookie" comes back as %3A although it arrived
  // unescaped. The query is copied as received.
  const Case cases[] = {
      {"/%5Cevil.example/", {}, "/%5Cevil.example"},
      {"/%5C%5Cevil.example/", {}, "/%5C%5Cevil.example"},
      {"/%3Fa=1/", {}, "/%3Fa=1"},
      {"/%23frag/", {}, "/%23frag"},
      {"/%5Cevil.example/api/v1/laninfo/", {}, "/%5Cevil.example/api/v1/laninfo"},
      {"/a%20b/?q=%5C", {}, "/a%20b?q=%5C"},
      {"/caf%C3%A9/", {}, "/caf%C3%A9"},
      {"/100%25/", {}, "/100%25"},
      {"/%0D%0ASet-Cookie:x/", {}, "/%0D%0ASet-Cookie%3Ax"},
      {"/%5Cevil.example/", {{"X-Forwarded-Prefix", "/"}}, "/%5Cevil.example"},
      {"/%5Cevil.example/", {{"X-Forwarded-Prefix", "/ui"}}, "/ui//%5Cevil.example"},
  };
  for (const auto& c : cases) {
    // The query has to be cut off before decoding: "%3F" decodes to "?", and cutting afterwards
    // would take "/%3Fa=1/" for a path with a query.
    std::string rawPath = c.target.substr(0, c.target.find('?'));
    auto path = frame::PathUnescape(rawPath);
    ASSERT_TRUE(path) << c.target;
    auto s = serve(engine, http::verb::get, c.target, *path, c.headers);
    EXPECT_EQ(s.res.result_int(), 301) << c.target;
    std::string location(s.res[http::field::location]);
    EXPECT_EQ(location, c.location) << c.target;
    // Browsers read both "//" and "/\" at the start of a location as the beginning of a host name.
    EXPECT_FALSE(location.starts_with("//") || location.starts_with("/\\")) << location;
  }
}

TEST(EngineDebug, RedirectLineHidesSecretsAndControlCharacters) {
  std::string debug;
  frame::Engine e(frame::EngineOptions{true, [&](std::string_view l) { debug += l; }});
  e.Handle("GET", "/:d/x", {answer("x")});
  // Drops whatever was written while the engine was set up, so that the comparison below sees just
  // the redirect line.
  debug.clear();
  auto s = serve(e, http::verb::get, "/p%0A/x/?token=abc-secret", "/p\n/x/");
  EXPECT_EQ(s.res.result_int(), 301);
  // The path is printed escaped, so its line break cannot split the entry in two. The source is
  // shown without its query, and in the destination the token's value is replaced by "*".
  EXPECT_EQ(debug, "[PELIX-debug] redirecting request 301: /p%0A/x/ --> /p%0A/x?token=*\n");
}

TEST(EngineDebug, ListenerStopErrorGoesToTheErrorStreamInDebugModeOnly) {
  std::string out, err;
  auto sinks = [&](bool debug) {
    // The first sink takes ordinary debug text, the second takes errors; the test tells them apart
    // by the string that was filled.
    return frame::EngineOptions{debug, [&](std::string_view l) { out += l; }, [&](std::string_view l) { err += l; }};
  };
  frame::Engine debugEngine(sinks(true));
  // Construction in debug mode may already have written to the ordinary sink, and the check below
  // expects it to be empty.
  out.clear();
  debugEngine.ListenerStopped("listen tcp 127.0.0.1:58888: bind: Address already in use");
  EXPECT_EQ(err, "[PELIX-debug] [ERROR] listen tcp 127.0.0.1:58888: bind: Address already in use\n");
  EXPECT_EQ(out, "");

  err.clear();
  frame::Engine releaseEngine(sinks(false));
  releaseEngine.ListenerStopped("x");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

// A redirected GET gets a short HTML page with a link, while a redirected POST has neither body
// nor type. Looking up an absent header gives an empty string, which is what the last check relies
// on.
TEST_F(EngineTest, RedirectBodies) {
  auto get = serve(engine, http::verb::get, "/pelix/api/v1/laninfo/", "/pelix/api/v1/laninfo/");
  EXPECT_EQ(get.res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.res.body(), "<a href=\"/pelix/api/v1/laninfo\">Moved Permanently</a>.\n\n");
  auto post = serve(engine, http::verb::post, "/pelix/api/v1/login/", "/pelix/api/v1/login/");
  EXPECT_EQ(post.res.body(), "");
  EXPECT_EQ(post.res[http::field::content_type], "");
}

TEST_F(EngineTest, NeverRedirected) {
  // The root, methods without routes, and deeper paths that are no route.
  EXPECT_EQ(serve(engine, http::verb::get, "/", "/").res.result_int(), 404);
  EXPECT_EQ(serve(engine, http::verb::delete_, "/pelix/api/v1/laninfo/", "/pelix/api/v1/laninfo/").res.result_int(),
            404);
  // The same "/x/" is redirected for GET and POST, which have routes in this engine; HEAD and
  // OPTIONS have none.
  EXPECT_EQ(serve(engine, http::verb::head, "/x/", "/x/").res.result_int(), 404);
  EXPECT_EQ(serve(engine, http::verb::options, "/x/", "/x/").res.result_int(), 404);
  // "/a/" is redirected in TrailingSlashRedirects, but "/a/b/" is not: with more than one segment,
  // the path without the slash has to be a route.
  EXPECT_EQ(serve(engine, http::verb::get, "/a/b/", "/a/b/").res.result_int(), 404);
}

// The middlewares count towards a route's limit: 61 plus one handler makes 62 and passes, 61 plus
// two makes 63 and does not. The failure is kept for StartupError() to return, so Handle() itself
// gives no sign of it.
TEST(EngineLimits, TooManyHandlersStopsStartUp) {
  frame::Engine e(frame::EngineOptions{});
  for (int i = 0; i < 61; ++i) e.Use({"mw", [](Context& c) -> asio::awaitable<void> { co_await c.Next(); }});
  e.Handle("GET", "/:d/ok", {answer("x")});
  EXPECT_FALSE(e.StartupError().has_value()) << "62 handlers are allowed";
  e.Handle("GET", "/:d/too", {answer("x"), answer("y")});
  ASSERT_TRUE(e.StartupError().has_value());
  EXPECT_EQ(*e.StartupError(), "too many handlers");
}

// The path has no route, so the engine would answer 404 with its text. A status set by a handler
// takes precedence, and no body is added to it.
TEST(EngineStatus, HandlerSetsStatusWithoutWriting) {
  frame::Engine e(frame::EngineOptions{});
  e.Use({"teapot", [](Context& c) -> asio::awaitable<void> {
           c.SetStatus(418);
           co_return;
         }});
  auto s = serve(e, http::verb::get, "/nothing", "/nothing");
  EXPECT_EQ(s.res.result_int(), 418);
  EXPECT_EQ(s.res.body(), "");
}

TEST(EngineStatus, StatusChangeAfterHeadersIsIgnoredWithWarning) {
  std::string debug;
  frame::Engine e(frame::EngineOptions{true, [&](std::string_view l) { debug += l; }});
  e.Handle("GET", "/:d/x", {{"h", [](Context& c) -> asio::awaitable<void> {
                               // The first write sends the headers with status 200, so the later
                               // SetStatus(500) can no longer reach the client.
                               co_await c.Write("abc");
                               c.SetStatus(500);
                             }}});
  asio::io_context ioc;
  FakeExchange ex(ioc);
  auto req = MakeRequest(http::verb::get, "/p/x");
  Context ctx(ex, req, "/p/x", "127.0.0.1");
  // The Context reports the ignored change through this callback, which the test connects to the
  // engine's debug output. The two numbers are the status already sent and the one that was
  // refused.
  ctx.SetStatusWarning([&](int from, int to) {
    e.DebugLine("[WARNING] override " + std::to_string(from) + " with " + std::to_string(to));
  });
  frametest::RunContext(ctx, ioc, [&](Context& c) { return e.Serve(c); });
  auto res = ex.Response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "abc");
  EXPECT_NE(debug.find("[WARNING] override 200 with 500"), std::string::npos);
}

TEST(Recovery, FaultAnswers500AndStopsTheChain) {
  std::string report;
  frame::Engine e(frame::EngineOptions{});
  e.Use(frame::Recovery([&](std::string_view s) { report += s; }));
  bool after = false;
  e.Handle("GET", "/:d/x",
           {{"boom",
             [](Context&) -> asio::awaitable<void> {
               // The co_return after the throw is never reached but is needed: without a co_
               // keyword the lambda would be an ordinary function that throws when called, not
               // when awaited.
               throw std::runtime_error("kaboom");
               co_return;
             }},
            {"after", [&](Context&) -> asio::awaitable<void> {
               after = true;
               co_return;
             }}});
  // The word "secret" is placed in three headers, so a single search of the report covers them
  // together. The token in the target has the value "abc" and is covered by the check of the
  // request line.
  auto s =
      serve(e, http::verb::get, "/p/x?token=abc", "/p/x",
            {{"Authorization", "Bearer secret"}, {"Cookie", "jwt=secret"}, {"Referer", "http://a/p?q=1&token=secret"}});
  EXPECT_EQ(s.res.result_int(), 500);
  EXPECT_EQ(s.res.body(), "");
  EXPECT_FALSE(after);
  EXPECT_NE(report.find("kaboom"), std::string::npos);
  EXPECT_NE(report.find("Authorization: *"), std::string::npos);
  EXPECT_NE(report.find("Cookie: *"), std::string::npos);
  EXPECT_NE(report.find("GET /p/x?token=* HTTP/1.1"), std::string::npos);
  EXPECT_NE(report.find("Referer: http://a/p?q=1&token=*"), std::string::npos);
  // Must hold for the report as a whole, so a new line added to it is covered too.
  EXPECT_EQ(report.find("secret"), std::string::npos);
  // One report, and the next line on standard error starts a line of its own.
  EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
}

TEST(Recovery, ReportCutsLongValues) {
  std::string report;
  frame::Engine e(frame::EngineOptions{});
  e.Use(frame::Recovery([&](std::string_view s) { report += s; }));
  e.Handle("GET", "/:d/x", {{"boom", [](Context&) -> asio::awaitable<void> {
                               throw std::runtime_error(std::string(200000, 'f'));
                               co_return;
                             }}});
  serve(e, http::verb::get, "/p/x?q=" + std::string(100000, 'q'), "/p/x");
  // Two values are long, the fault's text and the request target, and each is cut to about the
  // limit; the rest of the report has to fit into what remains of three.
  EXPECT_LT(report.size(), 3 * frame::MAX_LOGGED_VALUE_BYTES);
  EXPECT_NE(report.find("\u2026(200000 bytes)"), std::string::npos);
  // "/p/x?q=" has 7 characters, which with 100000 more gives 100007.
  EXPECT_NE(report.find("\u2026(100007 bytes)"), std::string::npos);
}

TEST(Recovery, ClientGoneIsRecordedAndNothingWritten) {
  frame::Engine e(frame::EngineOptions{});
  std::vector<std::string> errors;
  // Registered before Recovery and so wrapped around it: when Next() returns, recovery has
  // finished and the error it recorded can be read.
  e.Use({"errors", [&](Context& c) -> asio::awaitable<void> {
           co_await c.Next();
           errors = c.Errors();
         }});
  e.Use(frame::Recovery([](std::string_view) {}));
  e.Handle("GET", "/:d/x", {answer("data")});
  asio::io_context ioc;
  FakeExchange ex(ioc);
  ex.failWrites = true;
  auto req = MakeRequest(http::verb::get, "/p/x");
  Context ctx(ex, req, "/p/x", "127.0.0.1");
  // Spawned directly and not through serve(), because with failing writes there is no response to
  // parse.
  asio::co_spawn(ioc, e.Serve(ctx), asio::detached);
  ioc.run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Broken pipe"), std::string::npos);
  EXPECT_TRUE(ctx.MustClose());
}

}  // namespace

namespace {

// Runs the engine on ctx without finishing the answer, as the connection
// does before it looks at what the chain left.
void serveUnfinished(const frame::Engine& e, asio::io_context& ioc, Context& ctx) {
  asio::co_spawn(ioc, e.Serve(ctx), asio::detached);
  // run() returns once the coroutine has ended, so the engine and the Context, both passed by
  // reference, stay alive throughout.
  ioc.run();
}

// Each case: a write that fails with a socket error, or a fault thrown, and
// whether recovery takes it for a client that went away (recorded,
// connection closed, no trace) or for a fault (reported with a trace; 500
// when nothing was written yet).
TEST(Recovery, TellsAGoneClientByTheWriteErrorCode) {
  struct Case {
    const char* name;
    std::optional<boost::system::error_code> writeFails;  // else the handler throws `thrown`
    const char* thrown;
    bool gone;
  };
  // A cancelled or timed-out write counts as a fault although its answer is lost as well: it is
  // reported with a trace, but no 500 can follow.
  const std::vector<Case> cases = {
      {"broken pipe", asio::error::broken_pipe, nullptr, true},
      {"reset by peer", asio::error::connection_reset, nullptr, true},
      {"aborted by peer", asio::error::connection_aborted, nullptr, true},
      {"end of stream", asio::error::eof, nullptr, true},
      {"cancelled here", asio::error::operation_aborted, nullptr, false},
      {"timed out", asio::error::timed_out, nullptr, false},
      // Only the code counts: a fault that merely mentions a gone client is a fault.
      {"text only", std::nullopt, "upstream said: write: Broken pipe", false},
      {"text only, reset", std::nullopt, "Connection reset by peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report;
    std::vector<std::string> errors;
    frame::Engine e(frame::EngineOptions{});
    e.Use({"errors", [&](Context& ctx) -> asio::awaitable<void> {
             co_await ctx.Next();
             errors = ctx.Errors();
           }});
    e.Use(frame::Recovery([&](std::string_view s) { report += s; }));
    e.Handle("GET", "/:d/x", {{"fault", [&](Context& ctx) -> asio::awaitable<void> {
                                 // Without a write error to simulate, the handler throws before it
                                 // sends, so the exchange still works and recovery can answer. In
                                 // the other cases the fault arises inside Send().
                                 if (!c.writeFails) throw std::runtime_error(c.thrown);
                                 co_await ctx.Send(200, "data");
                               }}});
    asio::io_context ioc;
    FakeExchange ex(ioc);
    if (c.writeFails) {
      ex.failWrites = true;
      ex.failWith = *c.writeFails;
    }
    auto req = MakeRequest(http::verb::get, "/p/x");
    Context ctx(ex, req, "/p/x", "127.0.0.1");
    serveUnfinished(e, ioc, ctx);
    if (c.gone) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(ctx.MustClose());
      EXPECT_EQ(report.find("fault recovered"), std::string::npos) << report;
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_NE(report.find("fault recovered"), std::string::npos) << report;
    }
    if (c.writeFails) {
      // The failed write was the only one: nothing follows it on the wire.
      EXPECT_EQ(ex.attempts, 1);
      EXPECT_EQ(ex.out, "");
      // The write error appears in the report in both outcomes; what sets a gone client apart is
      // that "fault recovered" is absent.
      EXPECT_NE(report.find("write: " + c.writeFails->message()), std::string::npos) << report;
    } else {
      // Nothing had been sent when the handler threw, so the 500 can still go out.
      EXPECT_EQ(ex.Response().result_int(), 500);
    }
  }
}

// A write that failed fails every later one without touching the connection
// again, the end of a chunked answer included: a second write after a
// partial one would put bytes the client cannot frame on the wire.
TEST(Context, AFailedWriteEndsTheAnswer) {
  asio::io_context ioc;
  FakeExchange ex(ioc);
  auto req = MakeRequest(http::verb::get, "/x");
  Context ctx(ex, req, "/x", "127.0.0.1");
  std::vector<bool> results;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await ctx.Write("first"));  // headers and a chunk
        ex.failWrites = true;
        results.push_back(co_await ctx.Write("second"));
        // Lets the exchange succeed again, so that the two false results below can come only from
        // the Context remembering the failure.
        ex.failWrites = false;  // the connection would take bytes again
        results.push_back(co_await ctx.Write("third"));
        results.push_back(co_await ctx.Finish());
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
  // The first write, headers included, and the second reach the exchange; the third and Finish()
  // are refused before it.
  EXPECT_EQ(ex.attempts, 2);
  EXPECT_EQ(ctx.WriteFailure(), asio::error::broken_pipe);
  EXPECT_TRUE(ctx.MustClose());
  EXPECT_EQ(ex.out.find("third"), std::string::npos);
  // This is the closing chunk of a chunked body. Sending it would make the cut-off answer look
  // complete to the client.
  EXPECT_EQ(ex.out.find("0\r\n\r\n"), std::string::npos);
}

// An exchange whose connection can be taken over.
class TakeableExchange : public FakeExchange {
 public:
  using FakeExchange::FakeExchange;
  // An empty socket in the result means that the connection was not taken. When it is taken, the
  // socket is a new, unconnected one, enough for a caller that just asks whether it is there.
  Taken Hijack() override {
    Taken t;
    if (takeable) t.socket.emplace(ioc);
    return t;
  }
  bool takeable = true;
  // Belongs to the sockets handed out and is separate from the io_context passed to the
  // constructor. Such a socket must not outlive this exchange.
  asio::io_context ioc;
};

// A handler that takes the connection over has answered: nothing more is
// written for it. One that fails to take it over has not.
TEST(Context, HijackIsRecordedOnlyWhenTheConnectionIsTaken) {
  for (bool takeable : {true, false}) {
    SCOPED_TRACE(takeable);
    frame::Engine e(frame::EngineOptions{});
    bool took = false;
    e.Use({"upgrade", [&](Context& ctx) -> asio::awaitable<void> {
             // The taken connection is dropped at the end of this statement; the test needs only
             // to know whether there was one.
             took = ctx.Hijack().socket.has_value();
             co_return;
           }});
    asio::io_context ioc;
    TakeableExchange ex(ioc);
    ex.takeable = takeable;
    auto req = MakeRequest(http::verb::get, "/ws");
    Context ctx(ex, req, "/ws", "127.0.0.1");
    serveUnfinished(e, ioc, ctx);
    EXPECT_EQ(took, takeable);
    EXPECT_EQ(ctx.Hijacked(), takeable);
    // No route is registered and the handler writes nothing. After a successful takeover the
    // output stays empty; otherwise the engine writes its own answer for the unrouted request.
    EXPECT_EQ(ex.out.empty(), takeable) << ex.out;
  }
}

}  // namespace
