// Backend bodies in log lines never show a token or password value, whole or
// cut short. The input is a JSON text; every scalar member whose name holds
// "token" or "password" gets a value made of '#', which appears nowhere else.
// The masked log text of that body, of the body cut at any point, with a
// number out of range added, or with its member names escaped, must hold no
// '#'.

#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "fuzz_check.h"
#include "relay/json_codec.h"
#include "relay/log_mask.h"

namespace json = boost::json;
using fuzzcheck::Expect;

namespace {

bool secretName(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower.find("token") != std::string::npos || lower.find("password") != std::string::npos;
}

std::string withoutMarks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '#') c = '_';
  return out;
}

// Plants the secrets; returns whether there was any.
bool plant(json::value& v, fuzzcheck::FuzzInput& in) {
  bool any = false;
  if (auto* o = v.if_object()) {
    json::object renamed;
    for (auto& kv : *o) {
      json::value member = std::move(kv.value());
      std::string name = withoutMarks(kv.key());
      if (secretName(name) && !member.is_object() && !member.is_array() && !member.is_null()) {
        member = std::string(in.ConsumeIntegralInRange<std::size_t>(1, 40), '#');
        any = true;
      } else {
        any = plant(member, in) || any;
      }
      renamed[name] = std::move(member);
    }
    *o = std::move(renamed);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) any = plant(e, in) || any;
  } else if (auto* s = v.if_string()) {
    *s = withoutMarks(*s);
  }
  return any;
}

void expectMasked(std::string_view body, std::string_view property) {
  std::string shown = relay::MaskBodySecrets(body);
  Expect(shown.find('#') == std::string::npos, property, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  std::string text = in.ConsumeRandomLengthString(size);
  auto decoded = relay::Decode(text);
  if (!decoded.Ok()) return 0;
  json::value doc = std::move(decoded.value);
  if (!plant(doc, in)) return 0;
  std::string body = relay::Encode(doc);

  expectMasked(body, "a secret never shows in a logged body");
  std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1);
  expectMasked(body.substr(0, cut), "a secret never shows in a logged body cut short");
  if (doc.is_object() && !doc.get_object().empty())
    expectMasked(body.substr(0, body.size() - 1) + ",\"n\":1e999}",
                 "a secret never shows beside a number out of range");
  // Outside strings a JSON text holds no 'o'; escaping it inside keeps the
  // text the same JSON while "token" and "password" no longer appear as such.
  std::string escaped;
  for (char c : body) escaped += c == 'o' ? std::string("\\u006f") : std::string(1, c);
  expectMasked(escaped, "a secret never shows when the member name is escaped");
  return 0;
}
