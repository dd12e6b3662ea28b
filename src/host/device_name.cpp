#include "host/device_name.h"

#include <boost/json/value.hpp>

#include "frame/blocking.h"
#include "relay/answer.h"
#include "relay/envelope.h"
#include "relay/result_codes.h"

namespace host {

frame::NamedHandler GetDeviceName(HostPaths paths, frame::WorkerPool& pool, frame::Logger& log) {
  return {"host.GetDeviceName",
          [paths = std::move(paths), &pool, &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            // getcfg is a child process; it must not hold up the I/O thread.
            auto ran = co_await frame::RunBlocking(pool, [&] { return GetHostname(paths, log); });
            if (!ran.Ok()) log.Error("GetDeviceName: ", *ran.error);
            const auto& name = ran.value;
            relay::ZResponse resp;
            if (!ran.Ok() || !name.Ok()) {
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
