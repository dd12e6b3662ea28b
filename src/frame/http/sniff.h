#pragma once
// Content type of a body by its first bytes, after the WHATWG MIME Sniffing
// rules as HTTP servers apply them ("text/plain; charset=utf-8",
// "text/html; charset=utf-8", "image/png", "application/octet-stream", ...).

#include <cstddef>
#include <string_view>

namespace frame {

// Bytes that sniffing looks at, from the start of a body.
inline constexpr std::size_t SNIFF_LEN = 512;

// Looks at no more than the first SNIFF_LEN bytes.
std::string_view SniffContentType(std::string_view data);

}  // namespace frame
