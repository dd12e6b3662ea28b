#pragma once
// Numbers as the JSON reader and writer of this system treat them: every
// number is a double, read correctly rounded and written in its shortest
// round-trip form.

#include <string>
#include <string_view>

namespace relay {

// Reads a number in JSON's grammar, correctly rounded; an underflow gives
// zero or a subnormal. False when the value lies beyond the double range.
bool ReadNumber(std::string_view text, double& out);

// A double as the writer puts it: plain decimal for 1e-6 <= |d| < 1e21,
// otherwise exponent form such as 1e+21 or 1.5e-7.
void AppendDouble(std::string& out, double d);

// A finite double in shortest round-trip digits, never with an exponent
// (1e21 gives 1000000000000000000000); infinities give +Inf and -Inf.
void AppendPlainDecimal(std::string& out, double d);

// What AppendDouble writes for the value of a number in JSON's grammar,
// without the conversions where the text already shows it. False, with
// nothing appended, when the value lies beyond the double range.
bool AppendNumberText(std::string& out, std::string_view text);

}  // namespace relay
