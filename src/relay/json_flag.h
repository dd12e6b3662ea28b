#pragma once
// The machine-information flag, set on the raw text of a backend answer so
// that everything else in it stays as the backend wrote it.

#include <string>
#include <string_view>

#include "frame/core/result.h"

namespace relay {

// Sets isHUBAPP = true inside the first top-level member result of a
// well-formed body and returns the changed text. A scalar body or result is
// replaced by an object; an array body or array result is a failure.
frame::Result<std::string> SetFlag(std::string_view body);

}  // namespace relay
