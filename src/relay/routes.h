#pragma once
// The route table: 31 routes under "/:device/api", registered the same way
// on both listeners. Most lead to the relay; the sign-in, the device name
// and the firmware comparison are handed in by their own subsystems, and a
// route whose chain is empty is left out.

#include "frame/http/engine.h"
#include "frame/log/logger.h"

namespace relay {

struct RouteHandlers {
  frame::NamedHandler relay;
  frame::Chain login;       // POST /:device/api/v1/login
  frame::Chain deviceName;  // GET /:device/api/v1/hbx/device_name
  frame::Chain firmware;    // GET /:device/api/v1/hbx/firmware_version
};

void RegisterRoutes(frame::Engine& engine, const RouteHandlers& handlers, frame::Logger& log);

// Routes 3 to 25, under the "/v1" group.
void V1INITIAL_API(frame::RouterGroup& v1, const frame::NamedHandler& relay, frame::Logger& log);

}  // namespace relay
