#pragma once
// Small ASCII text helpers shared across the service.

#include <ctime>
#include <string>
#include <string_view>

namespace frame {

inline constexpr std::string_view BLANKS = " \t";
inline constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// s without the given characters at either end.
std::string_view Trim(std::string_view s, std::string_view chars = BLANKS);

std::string ToLower(std::string_view s);

// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// "Get", "Post", ...: a method as failure texts name the operation, its
// first letter as it stands and the rest in lower case.
std::string OperationName(std::string_view method);

// A time as HTTP dates are written: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);

// The media type of a Content-Type value: the part before any ";",
// trimmed and in lower case ("application/json").
std::string MediaType(std::string_view contentType);

}  // namespace frame
