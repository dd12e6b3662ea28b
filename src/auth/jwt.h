#pragma once
// Compact JSON Web Tokens signed with HMAC-SHA-256: signing, and parsing
// with verification in a fixed order whose first failure names the fault.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "frame/core/result.h"

namespace auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What a token check found. claims is set when error is empty.
struct TokenCheck {
  // The token named the expected algorithm, so the key was applied to it.
  bool keyApplied = false;
  boost::json::object claims;
  frame::Error error;
};

class JwtCodec {
 public:
  // key: the HMAC key bytes as they stand. clock: read once per sign-in
  // claim and twice per check.
  JwtCodec(std::string_view key, Clock clock);
  ~JwtCodec();
  JwtCodec(const JwtCodec&) = delete;
  JwtCodec& operator=(const JwtCodec&) = delete;

  // Header {"alg":"HS256","typ":"JWT"}, the given compact claims JSON and
  // the signature, each base64url without padding, joined by ".". Empty
  // when the crypto library cannot sign.
  std::string Sign(std::string_view claimsJson) const;

  // Checks, in order: three segments; header and claims base64url and JSON
  // objects; "alg" present, known and HS256; the time claims exp, iat and
  // nbf; the signature (its failure outranks a time-claim failure); then
  // "exp" present, a number and not past on a second clock reading.
  TokenCheck Verify(std::string_view token) const;

  // Whole seconds of the clock.
  std::int64_t Now() const;

 private:
  struct Mac;
  std::unique_ptr<Mac> mac_;
  Clock clock_;
  std::string header_;  // encoded header segment
};

}  // namespace auth
