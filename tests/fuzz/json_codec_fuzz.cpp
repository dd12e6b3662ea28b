// The JSON codec: whatever decodes re-encodes to a fixpoint, the syntax
// scanner agrees with the decoder, the flag setter keeps JSON JSON, and
// doubles are written so that they read back the same.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "relay/json_codec.h"
#include "relay/json_flag.h"
#include "relay/json_scan.h"

using fuzzcheck::Expect;

namespace {

// True for an empty view too, so a value that ends exactly at the end of the text passes.
bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void checkDouble(double d) {
  // JSON has no form for infinity or NaN, and NaN would fail the comparisons below since it never
  // equals itself.
  if (!std::isfinite(d)) return;
  std::string text;
  relay::AppendDouble(text, d);
  // Compares by value, so 0.0 and -0.0 count as equal and a lost sign of zero goes unnoticed.
  Expect(std::strtod(text.c_str(), nullptr) == d, "AppendDouble reads back the same double", text);
  Expect(relay::Decode(text).Ok(), "AppendDouble writes JSON", text);
  std::string plain;
  relay::AppendPlainDecimal(plain, d);
  Expect(plain.find_first_of("eE") == std::string::npos, "AppendPlainDecimal has no exponent", plain);
  Expect(std::strtod(plain.c_str(), nullptr) == d, "AppendPlainDecimal reads back the same double", plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzcheck::View(data, size);
  if (size >= sizeof(double)) {
    double d;
    // Copied because data need not be aligned for a double. The same bytes are also read as text
    // below.
    std::memcpy(&d, data, sizeof d);
    checkDouble(d);
  }

  auto decoded = relay::Decode(text);
  bool wellFormed = relay::IsWellFormed(text);
  std::size_t end = relay::ValueEnd(text, 0);
  // The npos test must come first: substr throws when its start lies past the end.
  Expect(wellFormed == (end != std::string_view::npos && onlySpace(text.substr(end))),
         "IsWellFormed is one value and white space", text);
  // Checked one way only: well-formed text that the decoder refuses breaks no property.
  if (decoded.Ok()) {
    Expect(wellFormed, "what decodes is well-formed", text);
    std::string once = relay::Encode(decoded.value);
    Expect(relay::IsWellFormed(once), "the encoding is well-formed", once);
    auto again = relay::Decode(once);
    Expect(again.Ok(), "the encoding decodes", once);
    // Compares the two encodings, not the input, whose white space may differ from what Encode
    // writes.
    Expect(relay::Encode(again.value) == once, "decode and encode reach a fixpoint", once);
  }

  auto flagged = relay::SetFlag(text);
  if (flagged.Ok()) {
    Expect(wellFormed, "only well-formed bodies take the flag", text);
    Expect(relay::IsWellFormed(flagged.value), "a flagged body is well-formed", flagged.value);
  }
  return 0;
}
