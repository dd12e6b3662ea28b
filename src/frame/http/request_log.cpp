#include "frame/http/request_log.h"

#include "frame/core/masking.h"
#include "frame/core/text.h"

namespace frame {
namespace {}  // namespace

NamedHandler APILog(Logger& logger) {
  return {"frame.APILog", [&logger](Context& ctx) -> asio::awaitable<void> {
            auto start = std::chrono::steady_clock::now();
            co_await ctx.Next();
            auto latency = std::chrono::steady_clock::now() - start;

            // A body held back for a go-ahead is not asked for here: no
            // handler wanted it, and the answer may already be out.
            if (ctx.Method() == "POST" && !ctx.PostForm() && !ctx.BodyTouched() && !ctx.BodyAwaitsGoAhead() &&
                EqualFold(MediaType(ctx.Header("Content-Type")), "application/x-www-form-urlencoded")) {
              std::string body = co_await ctx.ReadBodyAll(MAX_LOGGED_FORM_BYTES);
              ctx.PostForm() = ParseForm(body);
            }
            std::string postData = ctx.PostForm() ? MaskQuery(EncodeForm(*ctx.PostForm())) : std::string();

            // Built in place: a braced list would copy every value once more.
            Fields fields;
            fields.emplace("latency_time", std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
            fields.emplace("request_client_ip", ctx.ClientIP());
            fields.emplace("request_method", std::string(ctx.Method()));
            fields.emplace("request_post_data", std::move(postData));
            fields.emplace("request_proto", std::string(ctx.Proto()));
            fields.emplace("request_referer", MaskUri(ctx.Header("Referer")));
            fields.emplace("request_uri", MaskUri(ctx.Target()));
            fields.emplace("response_status_code", static_cast<std::int64_t>(ctx.Status()));
            logger.LogFields(Level::Info, fields);
          }};
}

}  // namespace frame
