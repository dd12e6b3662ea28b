#pragma once
// JSON string escaping shared by the log file format and the answer writer:
// quote and backslash escaped, \n \r \t, other controls as \u00xx, <, > and &
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.

#include <cstddef>
#include <string>
#include <string_view>

namespace frame {

// What becomes of a byte that starts no valid UTF-8 sequence.
enum class InvalidUtf8 {
  Escape,   // the escape \ufffd
  Replace,  // U+FFFD itself, as a decoder that replaces such bytes gives it
};

// How many leading bytes of s a JSON string holds as they are: printable
// ASCII other than the escaped characters.
std::size_t PlainJsonPrefix(std::string_view s);

// Appends s as a quoted JSON string to out.
void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::Escape);

}  // namespace frame
