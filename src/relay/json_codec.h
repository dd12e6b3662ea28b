#pragma once
// The JSON reader and writer every answer goes through: decoding into a
// generic value (all numbers as doubles, last duplicate member wins, invalid
// UTF-8 replaced) and compact encoding with sorted object keys. Raw text is
// read by json_scan.h.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/result.h"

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

// A double as the writer puts it: plain decimal for 1e-6 <= |d| < 1e21,
// otherwise exponent form such as 1e+21 or 1.5e-7.
void AppendDouble(std::string& out, double d);

// A finite double in shortest round-trip digits, never with an exponent
// (1e21 gives 1000000000000000000000); infinities give +Inf and -Inf.
void AppendPlainDecimal(std::string& out, double d);

}  // namespace relay
