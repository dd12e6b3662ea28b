// The one-pass re-encoder against the value path: for any text, Reencode
// gives exactly Encode(Decode(text)), and fails exactly when Decode fails.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/json_codec.h"
#include "relay/json_reencode.h"

using fuzzcheck::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzcheck::View(data, size);
  auto decoded = relay::Decode(text);
  auto reencoded = relay::Reencode(text);
  Expect(decoded.Ok() == reencoded.Ok(),
         decoded.Ok() ? "Reencode fails where Decode does not" : "Reencode takes what Decode refuses", text);
  if (decoded.Ok()) Expect(reencoded.value == relay::Encode(decoded.value), "Reencode writes what Encode writes", text);
  return 0;
}
