#pragma once
// The redirect rule of the outbound client: which answers redirect, where
// a Location leads, and what the next request of the chain is.

#include <optional>
#include <string>
#include <string_view>

namespace frame::client {

bool IsRedirect(int status);

// The URL a Location header leads to from `from`, resolved as RFC 3986
// says, without its fragment, when it stays on the scheme, host and port of
// `from` (the backend must not make us fetch other hosts' pages for it).
// Bytes a URL cannot hold (a space, UTF-8) are taken percent-encoded.
std::optional<std::string> SameOriginLocation(std::string_view from, std::string_view location);

// 307 and 308 repeat the request; the others turn anything but GET and
// HEAD into a GET without a body.
bool KeepsMethod(int status, std::string_view method);

}  // namespace frame::client
