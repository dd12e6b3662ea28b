#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace routersim {

// Standard alphabet with padding, as scripts and the request log use it.
std::string Base64Encode(std::string_view bytes);
// Absent when the text is not base64; blanks and line breaks are skipped.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace routersim
