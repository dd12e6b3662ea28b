// Token verification never accepts what the key did not sign. Tokens come
// either whole from the input or as one of our own signatures with one
// byte changed, inserted or removed. Whatever Verify accepts must carry, over
// its first two segments exactly, the HMAC-SHA-256 that OpenSSL computes here
// on its own, and a future exp.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/jwt.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

constexpr std::string_view KEY = "fuzz-signing-key";
constexpr std::int64_t NOW = 1700000000;

const auth::JwtCodec& codec() {
  static const auth::JwtCodec c(KEY, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(NOW)); });
  return c;
}

// base64url without padding; line breaks skipped, unused low bits ignored.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else if (c == '\r' || c == '\n' || c == '=')
      continue;
    else
      return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

void checkAccepted(std::string_view token) {
  auto dot2 = token.rfind('.');
  Expect(dot2 != std::string_view::npos && dot2 > 0, "an accepted token has segments", token);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()), reinterpret_cast<const unsigned char*>(token.data()),
       dot2, mac, &macSize);
  auto sig = decodeSegment(token.substr(dot2 + 1));
  Expect(sig && *sig == std::string_view(reinterpret_cast<const char*>(mac), macSize),
         "an accepted token carries the key's MAC over its first two segments", token);
}

void verify(std::string_view token, std::string_view issuedSignedPart) {
  auto check = codec().Verify(token);
  if (check.error) {
    Expect(check.claims.empty(), "a refused token yields no claims", token);
    return;
  }
  checkAccepted(token);
  if (!issuedSignedPart.empty())
    Expect(token.substr(0, token.rfind('.')) == issuedSignedPart, "accepted bytes are the bytes we signed", token);
  auto exp = check.claims.find("exp");
  Expect(exp != check.claims.end() && exp->value().is_double() && exp->value().get_double() >= NOW,
         "an accepted token has a future exp", token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  if (in.ConsumeBool()) {
    verify(in.ConsumeRemainingBytesAsString(), {});
    return 0;
  }
  std::string claims = in.ConsumeRandomLengthString(300);
  std::string token = codec().Sign(claims);
  Expect(!token.empty(), "signing works");
  std::string signedPart = token.substr(0, token.rfind('.'));
  auto own = codec().Verify(token);
  Expect(own.error != "signature is invalid", "our own signature verifies", token);
  verify(token, signedPart);

  // One change anywhere in the token.
  std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, token.size());
  std::string changed = token;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      if (at < changed.size()) changed[at] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
      break;
    case 1: changed.insert(at, 1, static_cast<char>(in.ConsumeIntegral<std::uint8_t>())); break;
    default:
      if (at < changed.size()) changed.erase(at, 1);
  }
  verify(changed, signedPart);
  return 0;
}
