#pragma once
// A JSON text re-encoded in one pass, in the writer's form (json_codec.h),
// without the value in between: what answers go through.

#include <string>
#include <string_view>

#include "frame/result.h"

namespace relay {

// Exactly Encode(Decode(text)), and a failure exactly where Decode fails.
frame::Result<std::string> Reencode(std::string_view text);

}  // namespace relay
