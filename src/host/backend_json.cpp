/*
 * Fetches a URL and hands on the body after three checks in order: the request got through, the
 * status is 200, the text is valid JSON. The first check that fails ends the coroutine with an
 * error.
 */
#include "host/backend_json.h"

#include <optional>
#include <utility>

#include "host/json_path.h"

namespace host {

boost::asio::awaitable<frame::Result<std::string>> GetBackendJson(frame::NetClient& client, std::string url,
                                                                  std::string_view op, std::string_view statusFailure,
                                                                  frame::Logger& log) {
  using TextResult = frame::Result<std::string>;
  const std::string prefix = std::string(op) + ": ";
  // A named request: g++ 12 mishandles temporaries inside co_await.
  frame::ClientRequest req{"GET", std::move(url), {}, std::nullopt, nullptr};
  auto res = co_await client.Do(std::move(req));
  if (!res.Ok()) co_return TextResult::Failure(prefix + "httpErr " + *res.error);
  std::string& body = res.value.body;
  if (res.value.status != 200) co_return TextResult::Failure(prefix + std::string(statusFailure) + " " + body);
  // Logged before validation, so a body that fails the JSON check can still be read in the log.
  log.Info(prefix + "Success API Response : ", body);
  if (!IsValidJson(body)) {
    log.Error(prefix + "Failed to Unmarshal body");
    co_return TextResult::Failure(prefix + "Failed to Unmarshal body");
  }
  // body is a reference into res, so without the move it would be copied.
  co_return TextResult::Success(std::move(body));
}

}  // namespace host
