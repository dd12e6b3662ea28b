#pragma once
// The request log: one info entry per request on the local listener, with
// method, URI, protocol, referer, form fields, client address, status and
// latency; secrets in the URI and the form masked.

#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/log/logger.h"

namespace frame {

// Largest form body the request log parses itself.
inline constexpr std::size_t MAX_LOGGED_FORM_BYTES = 10 << 20;

NamedHandler APILog(Logger& logger);

}  // namespace frame
