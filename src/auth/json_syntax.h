#pragma once
// Syntax check of a JSON text with the failure texts the browser side and
// the logs know: "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input" and their kin.

#include <cstddef>
#include <string_view>

#include "frame/core/result.h"
#include "relay/json_codec.h"

namespace auth {

// Deepest nesting accepted; one more level is a fault. The decoder's own
// bound, so that every text that passes the check decodes or fails for its
// numbers only.
inline constexpr std::size_t MAX_JSON_NESTING = relay::MAX_DEPTH;

// Nothing for one well-formed JSON value with only white space around it;
// otherwise the text of the first fault. Strings are not checked for UTF-8.
frame::Error CheckJsonSyntax(std::string_view text);

// The length of the first JSON value of text, as a stream reader takes it:
// white space before it is skipped, whatever follows it is left alone.
// Failures: "EOF" for a text of white space only, "unexpected EOF" for a
// value cut short, the fault texts of CheckJsonSyntax otherwise.
frame::Result<std::size_t> FirstJsonValue(std::string_view text);

}  // namespace auth
