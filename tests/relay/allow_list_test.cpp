/*
 * Runs the two address guards in a real engine against a fake exchange and checks who is admitted,
 * how a refusal reads, which CORS headers are added and what is logged. Each test hands a guard to
 * serve(), which puts it in front of a handler answering 200 "reached", so status and body tell
 * whether the chain went on. The guards write to the fixture's log, which the last test reads
 * back.
 */
#include "relay/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_exchange.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using frame::Context;

// Compared as text, not as parsed JSON, so key order and spacing count too.
constexpr const char* REFUSAL = R"({"message":"Permission denied","status":403})";

struct Answer {
  int status = 0;
  std::string body;
  http::fields headers;
};

// A handler after the guard, so that a test sees whether the chain went on.
frame::NamedHandler reached() {
  return {"reached", [](Context& c) -> asio::awaitable<void> { co_await c.Send(200, "reached"); }};
}

class AllowListTest : public ::testing::Test {
 protected:
  // Engine, loop and exchange are new on each call, so two calls in one test share nothing but
  // log_.
  Answer serve(frame::NamedHandler guard, http::verb method, const std::string& target, const std::string& ip) {
    frame::Engine engine(frame::EngineOptions{});
    // The route takes the request's own method, so an OPTIONS request also finds the guard.
    engine.Handle(std::string(http::to_string(method)), "/probe", {std::move(guard), reached()});
    asio::io_context ioc;
    frametest::FakeExchange ex(ioc);
    auto req = frametest::MakeRequest(method, target);
    // The path ends before the query: "/probe?token=s3cret&page=2" gives "/probe". Without a '?',
    // find() returns npos and substr() keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    Context ctx(ex, req, path, ip);
    frametest::RunContext(ctx, ioc, [&](Context& c) { return engine.Serve(c); });
    auto res = ex.Response();
    return {static_cast<int>(res.result_int()), res.body(), res.base()};
  }

  testsupport::CapturedLog log_;
};

TEST_F(AllowListTest, OnlyListedAddressesPassEitherGuard) {
  const std::vector<std::string> list = {"127.0.0.1", "198.18.1.1"};
  struct Case {
    const char* ip;
    bool admitted;
  };
  // Exact matches only: no prefixes, no other spellings of an address.
  const Case cases[] = {
      {"127.0.0.1", true},  {"198.18.1.1", true}, {"198.18.1.10", false},      {"198.18.1.", false},
      {"127.0.0.2", false}, {"::1", false},       {"::ffff:127.0.0.1", false}, {"", false},
  };
  for (bool link : {false, true}) {
    for (const auto& c : cases) {
      // Built anew for each case, because serve() moves the guard into its engine.
      auto guard =
          link ? relay::InternalCorsMiddleware(list, log_.Logger()) : relay::CheckWhiteList(list, log_.Logger());
      Answer a = serve(std::move(guard), http::verb::get, "/probe", c.ip);
      // The quotes keep the empty address visible in a failure message.
      const std::string what = std::string(link ? "link " : "device name ") + "from '" + c.ip + "'";
      if (c.admitted) {
        EXPECT_EQ(a.status, 200) << what;
        EXPECT_EQ(a.body, "reached") << what;
      } else {
        EXPECT_EQ(a.status, 403) << what;
        EXPECT_EQ(a.body, REFUSAL) << what;
        EXPECT_EQ(a.headers[http::field::content_type], "application/json; charset=utf-8") << what;
      }
    }
  }
}

TEST_F(AllowListTest, LinkListenerAddsCorsHeadersAndAnswersOptionsItself) {
  const std::vector<std::string> list = {"198.18.1.1"};
  Answer get = serve(relay::InternalCorsMiddleware(list, log_.Logger()), http::verb::get, "/probe", "198.18.1.1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(get.headers["Access-Control-Allow-Headers"], "*");
  EXPECT_EQ(get.headers["Access-Control-Allow-Methods"], "GET, OPTIONS, POST, PUT, DELETE, UPDATE,PATCH");

  Answer options =
      serve(relay::InternalCorsMiddleware(list, log_.Logger()), http::verb::options, "/probe", "198.18.1.1");
  // Had the chain gone on, this would be 200 with "reached".
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.headers["Access-Control-Allow-Origin"], "*");

  // A refused caller learns nothing of the CORS policy.
  Answer refused = serve(relay::InternalCorsMiddleware(list, log_.Logger()), http::verb::options, "/probe", "10.0.0.7");
  EXPECT_EQ(refused.status, 403);
  // count() tells a missing header from an empty one; operator[] gives "" for both.
  EXPECT_EQ(refused.headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST_F(AllowListTest, LinkListenerLogsTheTargetMasked) {
  serve(relay::InternalCorsMiddleware({"198.18.1.1"}, log_.Logger()), http::verb::get, "/probe?token=s3cret&page=2",
        "198.18.1.1");
  const std::string all = log_.Text();
  EXPECT_NE(all.find("InternalCorsMiddleware 198.18.1.1"), std::string::npos) << all;
  // Shows that the query is logged at all; otherwise the next check would pass on a line that
  // merely dropped it.
  EXPECT_NE(all.find("page=2"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
}

}  // namespace
