#include "relay/log_mask.h"

#include <algorithm>
#include <cctype>

#include "relay/json_codec.h"

namespace relay {
namespace {

bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

bool secretName(std::string_view name) { return containsNoCase(name, "token") || containsNoCase(name, "password"); }

void mask(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      if (secretName(kv.key()) && !kv.value().is_object() && !kv.value().is_array() && !kv.value().is_null())
        kv.value() = "*";
      else
        mask(kv.value());
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) mask(e);
  }
}

}  // namespace

std::string MaskBodySecrets(std::string_view body) {
  // Most bodies hold no secret: only those that name one are decoded.
  if (!secretName(body)) return std::string(body);
  auto decoded = Decode(body);
  if (!decoded.Ok()) return std::string(body);
  mask(decoded.value);
  return Encode(decoded.value);
}

}  // namespace relay
