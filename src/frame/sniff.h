#pragma once
// Content type of a body by its first bytes, after the WHATWG MIME Sniffing
// rules as HTTP servers apply them ("text/plain; charset=utf-8",
// "text/html; charset=utf-8", "image/png", "application/octet-stream", ...).

#include <string_view>

namespace frame {

// Looks at no more than the first 512 bytes.
std::string_view SniffContentType(std::string_view data);

}  // namespace frame
