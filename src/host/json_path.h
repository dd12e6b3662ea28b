#pragma once
// Reading one value out of a backend answer by a dotted path, on the raw text:
// numbers written as plain integers come back exactly as written and objects
// and arrays as their original text, which a decoded tree would lose.

#include <optional>
#include <string>
#include <string_view>

namespace host {

// One well-formed JSON value with only white space around it (syntax only).
bool IsValidJson(std::string_view text);

// The text form of the value at dottedPath ("result.local_fw_info.0.fw_ver"),
// or nullopt when the body is not valid JSON or nothing is there. A numeric
// step indexes an array or names a member of an object. Text forms: strings
// unescaped; integers as written; other numbers in shortest decimal without
// exponent; true/false; null as ""; objects and arrays as written.
std::optional<std::string> TextAt(std::string_view body, std::string_view dottedPath);

}  // namespace host
