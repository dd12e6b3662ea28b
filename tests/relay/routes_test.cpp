#include "relay/routes.h"

#include <gtest/gtest.h>

#include "relay/cors_middleware.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using frame::Context;

// The lambda keeps its own copy of the name, as it runs after tag has returned. Its coroutine
// reads that copy through the lambda object, which must therefore stay alive until the coroutine
// ends.
frame::NamedHandler tag(std::string name) {
  return {name, [name](Context& c) -> asio::awaitable<void> { co_await c.Send(200, name + " " + c.FullPath()); }};
}

// The io_context and the exchange are new for each call; only the engine is shared. A 200 gives
// the body, another status gives its number as text, so an unrouted request compares equal to
// "404".
std::string serve(const frame::Engine& e, http::verb m, const std::string& path) {
  asio::io_context ioc;
  frametest::FakeExchange ex(ioc);
  auto req = frametest::MakeRequest(m, path);
  Context ctx(ex, req, path, "127.0.0.1");
  frametest::RunContext(ctx, ioc, [&](Context& c) { return e.Serve(c); });
  auto res = ex.Response();
  return res.result_int() == 200 ? res.body() : std::to_string(res.result_int());
}

TEST(RegisterRoutes, TheWholeTableWithItsMethods) {
  testsupport::CapturedLog log(frame::Level::Info);
  frame::Engine e(frame::EngineOptions{});
  // The third chain holds two handlers. The answer expected from it below is "guard", so the guard
  // must stand ahead of "name".
  relay::RouteHandlers h{tag("relay"), {tag("login")}, {tag("guard"), tag("name")}, {tag("fw")}};
  relay::RegisterRoutes(e, h, log.Logger());
  // The test stops here on a failed registration, as the lookups below would then say nothing
  // about the table.
  ASSERT_FALSE(e.StartupError().has_value());
  struct Route {
    http::verb m;
    const char* path;
  };
  // Paths are listed without the device part. The loop requests "/pelix/api" + path and expects
  // the pattern "/:device/api" + path, so a route registered with a fixed device name would fail.
  const Route relayed[] = {
      {http::verb::get, "/v2/system/machine_info"},
      {http::verb::post, "/v1/initial/login"},
      {http::verb::put, "/v1/initial/firmware"},
      {http::verb::get, "/v1/initial/firmware"},
      {http::verb::post, "/v1/initial/firmware"},
      {http::verb::put, "/v1/initial/remote_fw_info"},
      {http::verb::get, "/v1/initial/wan_port_status"},
      {http::verb::post, "/v1/initial/wireless/location"},
      {http::verb::patch, "/v1/initial/machine_info"},
      {http::verb::get, "/v1/initial/firmware/upgrade_status"},
      {http::verb::get, "/v1/initial/debugmode/dumplog"},
      {http::verb::patch, "/v1/initial/wireless/setup"},
      {http::verb::get, "/v1/initial/wireless/setup"},
      {http::verb::put, "/v1/initial/waninfo"},
      {http::verb::get, "/v1/initial/hbxinfo"},
      {http::verb::patch, "/v1/initial/system_initial_state"},
      {http::verb::post, "/v1/initial/satellite"},
      {http::verb::get, "/v1/initial/satellite"},
      {http::verb::put, "/v1/initial/wireless"},
      {http::verb::get, "/v1/initial/wireless"},
      {http::verb::get, "/v1/initial/pelixs"},
      {http::verb::put, "/v1/initial/user_profiles/local"},
      {http::verb::get, "/v1/initial/user_profiles/default"},
      {http::verb::get, "/v1/initial/region"},
      {http::verb::put, "/v1/initial/region"},
      {http::verb::get, "/v1/verify_device"},
      {http::verb::get, "/v1/machine_info"},
      {http::verb::get, "/v1/laninfo"},
  };
  for (const auto& r : relayed) {
    std::string path = std::string("/pelix/api") + r.path;
    EXPECT_EQ(serve(e, r.m, path), "relay /:device/api" + std::string(r.path)) << path;
  }
  // The first segment is a parameter: "x" matches as well as "pelix" does.
  EXPECT_EQ(serve(e, http::verb::post, "/x/api/v1/login"), "login /:device/api/v1/login");
  EXPECT_EQ(serve(e, http::verb::get, "/x/api/v1/hbx/device_name"), "guard /:device/api/v1/hbx/device_name");
  EXPECT_EQ(serve(e, http::verb::get, "/x/api/v1/hbx/firmware_version"), "fw /:device/api/v1/hbx/firmware_version");
  // Known paths with other methods and unknown paths are unrouted.
  EXPECT_EQ(serve(e, http::verb::post, "/pelix/api/v1/laninfo"), "404");
  EXPECT_EQ(serve(e, http::verb::get, "/pelix/api/v1/clients"), "404");
  // Login is routed for POST only. Another method on a known path gives 404, not 405.
  EXPECT_EQ(serve(e, http::verb::get, "/pelix/api/v1/login"), "404");
}

// The list entries are looked for inside the given path, not the other way round. An entry may sit
// anywhere in it, even in a query, while a path shorter than the entry, such as ".../client", does
// not match. An empty list matches nothing.
TEST(Contains, IsASubstringTestOverTheList) {
  const std::vector<std::string> list = {"/pelix/api/v1/eventlogs", "/pelix/api/v1/clients"};
  EXPECT_TRUE(relay::contains(list, "/pelix/api/v1/eventlogs/export"));
  EXPECT_TRUE(relay::contains(list, "/x?next=/pelix/api/v1/clients"));
  EXPECT_FALSE(relay::contains(list, "/pelix/api/v1/client"));
  EXPECT_FALSE(relay::contains({}, "/pelix/api/v1/clients"));
}

}  // namespace
