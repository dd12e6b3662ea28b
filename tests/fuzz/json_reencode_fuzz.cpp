// The one-pass re-encoder against the value path: for any text, Reencode
// gives exactly Encode(Decode(text)), and fails exactly when Decode fails;
// with hidden members, exactly what hiding them in the decoded value gives.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/json_codec.h"
#include "relay/json_reencode.h"

using fuzzcheck::Expect;

namespace {

bool nameHoldsA(std::string_view name) { return name.find('a') != std::string_view::npos; }

void hideInValue(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      const boost::json::value& m = kv.value();
      if (nameHoldsA(kv.key()) && (m.is_string() || m.is_number() || m.is_bool()))
        kv.value() = "*";
      else
        hideInValue(kv.value());
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) hideInValue(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzcheck::View(data, size);
  auto decoded = relay::Decode(text);
  auto reencoded = relay::Reencode(text);
  Expect(decoded.Ok() == reencoded.Ok(),
         decoded.Ok() ? "Reencode fails where Decode does not" : "Reencode takes what Decode refuses", text);
  if (!decoded.Ok()) return 0;
  Expect(reencoded.value == relay::Encode(decoded.value), "Reencode writes what Encode writes", text);
  auto hidden = relay::Reencode(text, nameHoldsA);
  Expect(hidden.Ok(), "Reencode with hidden members takes what Decode takes", text);
  hideInValue(decoded.value);
  Expect(hidden.value == relay::Encode(decoded.value), "Reencode hides as hiding in the value does", text);
  return 0;
}
