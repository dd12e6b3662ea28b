/*
 * Serves the host name over HTTP: each request looks the name up again and sends a relay envelope
 * holding either the name or a contact-support error, with status 200 both ways.
 */
#include "host/device_name.h"

#include <boost/json/value.hpp>

#include "relay/answer.h"
#include "relay/envelope.h"
#include "relay/result_codes.h"

namespace host {

// The handler owns paths but keeps only a reference to log, so log must outlive it.
frame::NamedHandler GetDeviceName(HostPaths paths, frame::Logger& log) {
  return {"host.GetDeviceName", [paths = std::move(paths), &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            const auto name = co_await GetHostname(paths, log);
            relay::ZResponse resp;
            if (!name.Ok()) {
              resp.ErrorCode = relay::CODE_CONTACT_SUPPORT;
              resp.ErrorMessage =
                  relay::FormatMessage(relay::MessageFor(relay::CODE_CONTACT_SUPPORT), "get hostname fail");
            } else {
              resp.Result = boost::json::value(name.value);
            }
            const std::string body = resp.Encode();
            co_await relay::WriteJSON(ctx, 200, body);
          }};
}

}  // namespace host
