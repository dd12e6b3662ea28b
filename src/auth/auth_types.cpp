/*
 * Turns the sign-in result record into JSON and back, and supplies the mask for secrets. Decoding
 * runs in stages: a syntax check, the relay decode, a test of the top-level value, then a match of
 * each member against two name tables whose pointers write into a local record. The first fault
 * returns at once, so a partly filled record never leaves the function.
 */
#include "auth/auth_types.h"

#include <cmath>

#include <boost/json/value.hpp>

#include "auth/json_syntax.h"
#include "frame/core/text.h"
#include "relay/envelope.h"
#include "relay/json_codec.h"

namespace auth {
namespace {

namespace json = boost::json;

std::string typeFault(std::string_view kind, std::string_view member, std::string_view want) {
  return "json: cannot unmarshal " + std::string(kind) + " into loginResponse." + std::string(member) + " of type " +
         std::string(want);
}

// Null would also fall to "number", but the decoder deals with nulls before it asks for a name.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    default: return "number";
  }
}

}  // namespace

void EncodeLoginResponse(std::string& out, const LoginResponse& r) {
  const relay::Member members[] = {
      {"access_token", json::string(r.AccessToken)},
      {"need_2sv", r.Need2sv},
      {"security_question_no", r.SecurityQuestionNo},
      {"security_question_text", json::string(r.SecurityQuestionText)},
      {"emergency_try_count", json::string(r.EmergencyTryCount)},
      {"emergency_try_limit", json::string(r.EmergencyTryLimit)},
  };
  relay::EncodeRecord(out, members);
}

std::string EncodeLoginResponse(const LoginResponse& r) {
  std::string out;
  EncodeLoginResponse(out, r);
  return out;
}

frame::Result<LoginResponse> DecodeLoginResponse(std::string_view text) {
  using R = frame::Result<LoginResponse>;
  // Runs before the relay decode so that malformed text reports this checker's fault, passed on
  // without the "json: " prefix.
  if (auto fault = CheckJsonSyntax(text)) return R::Failure(std::move(*fault));
  auto decoded = relay::Decode(text);
  if (!decoded.Ok()) return R::Failure("json: " + *decoded.error);
  // A bare null counts as success and gives the default record.
  if (decoded.value.is_null()) return R::Success({});
  if (!decoded.value.is_object())
    return R::Failure("json: cannot unmarshal " + std::string(kindName(decoded.value)) + " into loginResponse");

  LoginResponse r;
  // Pointers and names are paired by index, so a new field needs an entry at the same place in
  // both arrays.
  std::string* texts[] = {&r.AccessToken, &r.SecurityQuestionText, &r.EmergencyTryCount, &r.EmergencyTryLimit};
  constexpr std::string_view TEXT_NAMES[] = {"access_token", "security_question_text", "emergency_try_count",
                                             "emergency_try_limit"};
  std::int64_t* numbers[] = {&r.Need2sv, &r.SecurityQuestionNo};
  constexpr std::string_view NUMBER_NAMES[] = {"need_2sv", "security_question_no"};

  for (const auto& member : decoded.value.get_object()) {
    const json::value& v = member.value();
    if (v.is_null()) continue;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      // Keys differing only in case, such as "need_2sv" and "NEED_2SV", reach the same field, and
      // the later one wins.
      if (!frame::EqualFold(member.key(), TEXT_NAMES[i])) continue;
      if (!v.is_string()) return R::Failure(typeFault(kindName(v), TEXT_NAMES[i], "string"));
      *texts[i] = std::string(v.get_string());
    }
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
      if (!frame::EqualFold(member.key(), NUMBER_NAMES[i])) continue;
      double d = v.is_double() ? v.get_double() : 0.5;
      // Accepts whole numbers only: 2.0 gives 2, while 1.5 fails. The bound lies below 2^63 (about
      // 9.223e18), which keeps the cast to int64 defined. The 0.5 above is a filler for other
      // kinds, which fail here anyway.
      if (!v.is_double() || std::trunc(d) != d || std::fabs(d) > 9.2e18)
        return R::Failure(typeFault(kindName(v), NUMBER_NAMES[i], "int"));
      *numbers[i] = static_cast<std::int64_t>(d);
    }
  }
  return R::Success(std::move(r));
}

// The mask has a fixed length, so it does not show how long the value was.
std::string MaskSecret(std::string_view value) { return value.empty() ? std::string() : std::string("*"); }

}  // namespace auth
