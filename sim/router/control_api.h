#pragma once

#include <string_view>

#include "incoming.h"
#include "reply.h"
#include "sim_context.h"

namespace routersim {

// Targets under this prefix steer the simulator instead of playing router.
inline constexpr std::string_view CONTROL_PREFIX = "/__sim/";

bool IsControlTarget(std::string_view target);

// Answers a request to the control API: scripts, the request log, the device
// state and reset.
Reply HandleControl(const Incoming& request, SimContext& context);

}  // namespace routersim
