#pragma once
// Base64 in the standard alphabet (the signing key) and in the URL-safe
// alphabet without padding (token segments).

#include <string>
#include <string_view>

#include "frame/core/result.h"

namespace auth {

// Standard alphabet with "+" and "/", "=" padding.
std::string EncodeB64(std::string_view bytes);

// URL-safe alphabet with "-" and "_", no padding.
std::string EncodeB64Url(std::string_view bytes);

// Restores the missing "=" padding, then decodes the URL-safe alphabet;
// line breaks are skipped. A failure names the offending position of the
// padded text: "illegal base64 data at input byte 5".
frame::Result<std::string> DecodeB64Url(std::string_view text);

}  // namespace auth
