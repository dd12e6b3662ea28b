/*
 * Compares the client's address, as text, with a fixed list, then either ends the request with the
 * shared refusal or hands it on through ctx.Next(). Each handler owns its list but holds the
 * logger by reference, so the logger must outlive the handler.
 */
#include "relay/allow_list.h"

#include <algorithm>

#include "frame/core/masking.h"
#include "relay/answer.h"
#include "relay/envelope.h"

namespace relay {
namespace {

bool admitted(const std::vector<std::string>& list, const std::string& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

boost::asio::awaitable<void> refuse(frame::Context& ctx) {
  static const std::string BODY = EncodeTable({{"message", "Permission denied"}, {"status", 403}});
  co_await WriteJSON(ctx, 403, BODY);
}

}  // namespace

frame::NamedHandler InternalCorsMiddleware(std::vector<std::string> allowList, frame::Logger& log) {
  return {"relay.InternalCorsMiddleware",
          [list = std::move(allowList), &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            log.Info("InternalCorsMiddleware ", ctx.ClientIP(), "request_uri : ", frame::MaskUri(ctx.Target()),
                     "full path : ", ctx.FullPath());
            if (!admitted(list, ctx.ClientIP())) {
              co_await refuse(ctx);
              co_return;
            }
            // Set after the address check, so a refusal carries none of these headers, and before
            // anything is written, so they go out with the answer.
            auto& h = ctx.ResponseHeaders();
            h.set("Access-Control-Allow-Origin", "*");
            h.set("Access-Control-Allow-Headers", "*");
            h.set("Access-Control-Allow-Methods", "GET, OPTIONS, POST, PUT, DELETE, UPDATE,PATCH");
            // Answered here without Next(), so an OPTIONS request goes no further down the chain.
            if (ctx.Method() == "OPTIONS") {
              h.set(frame::http::field::content_type, JSON_CONTENT_TYPE);
              co_await WriteJSON(ctx, 204, "");
              co_return;
            }
            co_await ctx.Next();
          }};
}

frame::NamedHandler CheckWhiteList(std::vector<std::string> allowList, frame::Logger& log) {
  return {"relay.CheckWhiteList",
          [list = std::move(allowList), &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            log.Debug("CheckWhiteList");
            if (!admitted(list, ctx.ClientIP())) {
              co_await refuse(ctx);
              co_return;
            }
            co_await ctx.Next();
          }};
}

}  // namespace relay
