#pragma once
// Double-quoted text with backslash escapes: quote, backslash, control and
// non-printable characters escaped (\n, \x01, \u0085), invalid UTF-8 bytes
// as \xNN, printable characters as they are.

#include <string>
#include <string_view>

namespace frame {

std::string Quote(std::string_view s);

}  // namespace frame
