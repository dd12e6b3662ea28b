#include "host/device_name.h"

#include <boost/json/value.hpp>

#include "frame/blocking.h"
#include "relay/answer.h"
#include "relay/envelope.h"
#include "relay/result_codes.h"

namespace host {

frame::NamedHandler GetDeviceName(HostPaths paths, frame::Logger& log) {
  return {"host.GetDeviceName", [paths = std::move(paths), &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            // getcfg is a child process; it must not hold up the I/O thread.
            auto name = co_await frame::RunBlocking([&] { return GetHostname(paths, log); });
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
