#pragma once
// The one reader of raw JSON text: where a value ends, why a text is no JSON,
// and the members or elements of a container, all without decoding. The
// grammar is strict JSON with the four white-space bytes; strings are not
// checked for UTF-8 and lone surrogate escapes pass, since the decoder
// replaces both.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// No bound on nesting: a scan keeps one byte per open level, and the text
// itself is bounded by whoever read it.
inline constexpr std::size_t UNLIMITED_DEPTH = SIZE_MAX;

// Where and why a scan stopped.
struct ScanFault {
  // Offset of the offending byte; the size of the text when it ran out.
  std::size_t at = 0;
  // What the byte broke: "after object key", "in numeric literal", ... Empty
  // when the text ran out where more text could have completed it (between
  // tokens, inside a string); set when it ran out inside a number, literal or
  // escape, which no white space could end.
  std::string_view context;
};

// The value starting at pos after white space: its end, or why it has none.
struct ScanResult {
  std::size_t end = 0;
  std::optional<ScanFault> fault;
};

// Scans one value; nesting deeper than maxDepth faults "exceeded max depth"
// at the bracket that opens one level too many.
ScanResult ScanValue(std::string_view text, std::size_t pos, std::size_t maxDepth = UNLIMITED_DEPTH);

// The fault of a text that is not one value with only white space around
// it; a byte after the value faults "after top-level value".
std::optional<ScanFault> CheckText(std::string_view text, std::size_t maxDepth = UNLIMITED_DEPTH);

// The first offset at or after pos that holds no white space.
std::size_t SkipSpace(std::string_view text, std::size_t pos);

// The end of the value starting at pos after white space, or npos.
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// One value with only white space around it, nested to any depth.
bool IsWellFormed(std::string_view text);

// The content of a string token (quotes included) as the decoder reads it.
// A token without escapes is its bytes as they stand.
std::string Unquote(std::string_view token);

// Whether a key token names name; escaped keys are matched by their content.
bool NameIs(std::string_view token, std::string_view name);

// One member of an object or element of an array in raw text.
struct JsonChild {
  std::string_view key;   // the key token, quotes included; empty in an array
  std::size_t begin = 0;  // the value's span
  std::size_t end = 0;
};

// The members or elements of a well-formed container, in text order.
class ChildWalk {
 public:
  // text[open] is the '{' or '[' of a container inside well-formed text.
  ChildWalk(std::string_view text, std::size_t open);

  // The next member or element, or nullopt at the closing bracket.
  std::optional<JsonChild> Next();

  // The offset of the closing bracket once Next has returned nullopt.
  std::size_t Close() const { return pos_; }

 private:
  // Ends a walk that met text that is not well-formed.
  std::nullopt_t stop();

  std::string_view text_;
  char close_;
  std::size_t pos_;
};

}  // namespace relay
