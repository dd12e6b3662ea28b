// The trailing-slash redirect of the engine, driven with fuzzed targets and
// X-Forwarded-Prefix values. A Location must stay on this site and keep the
// path a path: it never begins with // or /\ and never holds a raw ?, # or
// control byte, and it decodes back to the path it redirects to.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "frame/core/url_text.h"
#include "frame/http/engine.h"
#include "frame/http/request_head.h"
#include "fuzz_check.h"
#include "support/fake_exchange.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using fuzzcheck::Expect;

namespace {

const frame::Engine& engine() {
  static const frame::Engine* e = [] {
    auto* made = new frame::Engine(frame::EngineOptions{});
    auto answer = [](frame::Context& ctx) -> asio::awaitable<void> { co_await ctx.Send(200, "ok"); };
    made->Handle("GET", "/:device/api/v1/laninfo", {{"answer", answer}});
    made->Handle("POST", "/:device/api/v1/login", {{"answer", answer}});
    return made;
  }();
  return *e;
}

std::string withoutLeadingSlashes(std::string_view p) {
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
  return std::string(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  const bool get = in.ConsumeBool();
  std::string prefix;
  if (in.ConsumeBool()) {
    // A header value holds no control bytes but the tab.
    for (char c : in.ConsumeRandomLengthString(40))
      if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t') prefix.push_back(c);
  }
  std::string target = in.ConsumeRemainingBytesAsString();
  auto path = frame::DecodedPath(target, false);
  if (!path || path->empty() || path->front() != '/') return 0;

  asio::io_context ioc;
  frametest::FakeExchange ex(ioc);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!prefix.empty()) headers.emplace_back("X-Forwarded-Prefix", prefix);
  auto req = frametest::MakeRequest(get ? http::verb::get : http::verb::post, target, headers);
  frame::Context ctx(ex, req, *path, "127.0.0.1");
  frametest::RunContext(ctx, ioc, [](frame::Context& c) { return engine().Serve(c); });
  if (ctx.Status() != 301 && ctx.Status() != 307) return 0;

  auto field = ctx.ResponseHeaders()[http::field::location];
  std::string location(field.data(), field.size());
  std::string_view locPath = location;
  if (!ctx.RawQuery().empty()) {
    std::string tail = "?" + std::string(ctx.RawQuery());
    Expect(locPath.ends_with(tail), "the query follows the redirect", location);
    locPath.remove_suffix(tail.size());
  }
  Expect(locPath.starts_with("/"), "a Location is a rooted path", location);
  Expect(!locPath.starts_with("//") && !locPath.starts_with("/\\"), "a Location never names another host", location);
  for (unsigned char c : locPath)
    Expect(c != '?' && c != '#' && c >= 0x20 && c != 0x7f, "no raw ?, # or control byte in a Location's path",
           location);
  if (prefix.empty()) {
    auto decoded = frame::PathUnescape(locPath);
    std::string want = withoutLeadingSlashes(std::string_view(*path).substr(0, path->size() - 1));
    Expect(decoded && withoutLeadingSlashes(*decoded) == want, "a Location decodes to the path without its slash",
           location);
  }
  return 0;
}
