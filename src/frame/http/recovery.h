#pragma once
// Fault recovery, second member of every chain: a fault in a later handler
// (an exception, or a write that failed for a reason other than a client
// that went away) is reported on standard error with a trace and answered
// 500 with an empty body unless the headers are out; a client that went
// away is reported and recorded, and the connection closes.

#include "frame/http/context.h"
#include "frame/http/engine.h"

namespace frame {

NamedHandler Recovery(LineSink errorOut);

}  // namespace frame
