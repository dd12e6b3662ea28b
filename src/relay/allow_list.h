#pragma once
// The two address allow-lists: the link listener admits only the router,
// the device-name route only the router and the loopback address. Both
// refuse with 403 and {"message":"Permission denied","status":403}.

#include <string>
#include <vector>

#include "frame/http/engine.h"
#include "frame/log/logger.h"

namespace relay {

// The link listener's allow-list, CORS headers and OPTIONS answer; first
// handler after the access log and the fault recovery.
frame::NamedHandler InternalCorsMiddleware(std::vector<std::string> allowList, frame::Logger& log);

// The guard in front of the device-name handler.
frame::NamedHandler CheckWhiteList(std::vector<std::string> allowList, frame::Logger& log);

}  // namespace relay
