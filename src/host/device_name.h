#pragma once
// The device-name route: answers with the host's current name as the host's
// configuration holds it.

#include "frame/engine.h"
#include "frame/logger.h"
#include "frame/worker_pool.h"
#include "host/host_info.h"

namespace host {

// Answers 200 with the name as result, or error_code 10000 when the lookup
// fails or the pool cannot run it. Ignores the path parameter, the query and
// any body. The lookup runs on pool.
frame::NamedHandler GetDeviceName(HostPaths paths, frame::WorkerPool& pool, frame::Logger& log);

}  // namespace host
