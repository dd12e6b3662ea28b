#pragma once
// Double-quoted text with backslash escapes, the one quoting rule of the
// logs: quote, backslash, control and non-printable characters escaped
// (\n, \x01, \u00a0, \U000e0001), invalid UTF-8 bytes as \xNN, printable
// characters as they are.

#include <string>
#include <string_view>

namespace frame {

void AppendQuoted(std::string& out, std::string_view s);

}  // namespace frame
