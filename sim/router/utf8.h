#pragma once

#include <string_view>

namespace routersim {

// Whether the bytes are well-formed UTF-8 and so can be written as a JSON string.
bool IsValidUtf8(std::string_view bytes);

}  // namespace routersim
