#pragma once
// A JSON text re-encoded in one pass, in the writer's form (json_codec.h),
// without the value in between: what answers go through.

#include <string>
#include <string_view>

#include "frame/core/result.h"

namespace relay {

// Picks the names of members whose values are hidden.
using HiddenName = bool (*)(std::string_view name);

// Exactly Encode(Decode(text)), and a failure exactly where Decode fails.
// A member that `hidden` picks by its decoded name has "*" for a string,
// number or boolean value, as if the decoded value had been set so; null,
// arrays and objects stay.
frame::Result<std::string> Reencode(std::string_view text, HiddenName hidden = nullptr);

}  // namespace relay
