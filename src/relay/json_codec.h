#pragma once
// The JSON reader and writer every answer goes through: decoding into a
// generic value (all numbers as doubles, last duplicate member wins, invalid
// UTF-8 replaced), compact encoding with sorted object keys, a syntax scanner
// over raw text, and the machine-information flag set on raw text.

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
std::string Encode(const boost::json::value& v);

// A double as the writer puts it: plain decimal for 1e-6 <= |d| < 1e21,
// otherwise exponent form such as 1e+21 or 1.5e-7.
void AppendDouble(std::string& out, double d);

// A finite double in shortest round-trip digits, never with an exponent
// (1e21 gives 1000000000000000000000); infinities give +Inf and -Inf.
void AppendPlainDecimal(std::string& out, double d);

// The end of the syntactically valid JSON value starting at pos (after any
// white space), or npos. Checks syntax only: no depth or number-range limit,
// no UTF-8 check, lone surrogate escapes allowed.
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// One syntactically valid JSON value with only white space around it.
bool IsWellFormed(std::string_view text);

// Sets isHUBAPP = true inside the first top-level member result of a
// well-formed body and returns the changed text. A scalar body or result is
// replaced by an object; an array body or array result is a failure.
frame::Result<std::string> SetFlag(std::string_view body);

}  // namespace relay
