/*
 * Fills in a missing Content-Type, then sends headers alone or the full body, depending on the
 * status.
 */
#include "relay/answer.h"

namespace relay {

boost::asio::awaitable<void> WriteJSON(frame::Context& ctx, int status, std::string_view body) {
  auto& h = ctx.ResponseHeaders();
  if (h.find(frame::http::field::content_type) == h.end()) h.set(frame::http::field::content_type, JSON_CONTENT_TYPE);
  // HTTP allows no body here, so body is ignored.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    ctx.SetStatus(status);
    co_await ctx.WriteHeader(std::nullopt);
    co_return;
  }
  co_await ctx.Send(status, body);
}

}  // namespace relay
