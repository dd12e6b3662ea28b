#pragma once
// The request log: one info entry per request on the local listener, with
// method, URI, protocol, referer, form fields, client address, status and
// latency; secrets in the URI and the form masked.

#include "frame/context.h"
#include "frame/engine.h"
#include "frame/logger.h"

namespace frame {

// Largest form body the request log parses itself.
inline constexpr std::size_t MAX_LOGGED_FORM_BYTES = 10 << 20;

NamedHandler APILog(Logger& logger);

}  // namespace frame
