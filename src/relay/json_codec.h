#pragma once
// The JSON reader and writer of this system: decoding into a generic value
// (all numbers as doubles, last duplicate member wins, invalid UTF-8
// replaced) and compact encoding with sorted object keys. Answers that are
// only re-encoded take the one-pass path of json_reencode.h; raw text is
// read by json_scan.h, numbers by json_number.h.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/core/result.h"
#include "relay/json_number.h"

namespace relay {

// Deepest nesting of arrays and objects that Decode accepts.
inline constexpr std::size_t MAX_DEPTH = 10000;

// Decodes exactly one JSON value, white space around it allowed. Fails on an
// empty text, a byte-order mark, trailing data, comments, trailing commas, a
// number beyond the double range and nesting deeper than MAX_DEPTH.
frame::Result<boost::json::value> Decode(std::string_view text);

// Compact JSON: object keys sorted by byte value, strings escaped for HTML
// safety, doubles in shortest round-trip form. Non-finite doubles become null.
void Encode(std::string& out, const boost::json::value& v);
// sizeHint: the length expected, such as that of the text the value was
// decoded from; reserved at once, so that a large text is not copied over
// and over as it grows.
std::string Encode(const boost::json::value& v, std::size_t sizeHint = 0);

}  // namespace relay
