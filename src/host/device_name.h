#pragma once
// The device-name route: answers with the host's current name as the host's
// configuration holds it.

#include "frame/http/engine.h"
#include "frame/log/logger.h"
#include "host/host_info.h"

namespace host {

// Answers 200 with the name as result, or error_code 10000 when the lookup
// fails. Ignores the path parameter, the query and any body.
frame::NamedHandler GetDeviceName(HostPaths paths, frame::Logger& log);

}  // namespace host
