#pragma once
// Fault recovery, second member of every chain: a fault in a later handler
// is reported on standard error and answered 500 with an empty body, unless
// a write found the client gone (then it is only recorded) or the headers
// are out.

#include "frame/http/context.h"
#include "frame/http/engine.h"

namespace frame {

NamedHandler Recovery(LineSink errorOut);

}  // namespace frame
