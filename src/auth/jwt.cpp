#include "auth/jwt.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "auth/base64.h"
#include "auth/json_syntax.h"
#include "frame/core/text.h"
#include "relay/json_codec.h"

namespace auth {
namespace {

namespace json = boost::json;

constexpr std::string_view HEADER_JSON = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view SIGNING_ALGORITHM = "HS256";
constexpr std::size_t MAC_SIZE = 32;

constexpr std::array<std::string_view, 13> KNOWN_ALGORITHMS = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "none",
};

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    default: return "number";
  }
}

// A decoded JSON text as an object; null stands for an empty object.
frame::Result<json::object> toObject(frame::Result<json::value> decoded) {
  using R = frame::Result<json::object>;
  if (!decoded.Ok()) return R::Failure("json: " + *decoded.error);
  if (decoded.value.is_null()) return R::Success({});
  if (!decoded.value.is_object())
    return R::Failure("json: cannot unmarshal " + std::string(kindName(decoded.value)) + " into an object");
  return R::Success(std::move(decoded.value.get_object()));
}

// The header is one whole JSON text. The syntax scan that names a fault
// runs only for texts the reader refuses.
frame::Result<json::object> decodeHeader(std::string_view text) {
  auto decoded = relay::Decode(text);
  if (!decoded.Ok())
    if (auto fault = CheckJsonSyntax(text)) return frame::Result<json::object>::Failure(std::move(*fault));
  return toObject(std::move(decoded));
}

// The claims are the first JSON value of the text, as a stream reader takes
// it; a text that is one value as a whole is that value.
frame::Result<json::object> decodeClaims(std::string_view text) {
  auto decoded = relay::Decode(text);
  if (decoded.Ok()) return toObject(std::move(decoded));
  auto end = FirstJsonValue(text);
  if (!end.Ok()) return frame::Result<json::object>::Failure(std::move(*end.error));
  return toObject(relay::Decode(text.substr(0, end.value)));
}

// A claim number in whole seconds, truncated towards zero and held within
// the 64-bit range.
std::int64_t wholeSeconds(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A time claim counts only as a number whose whole seconds are not 0.
std::optional<std::int64_t> timeClaim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->value().is_double()) return std::nullopt;
  std::int64_t s = wholeSeconds(it->value().get_double());
  if (s == 0) return std::nullopt;
  return s;
}

bool startsWithBearer(std::string_view token) {
  constexpr std::string_view PREFIX = "bearer ";
  return frame::EqualFold(token.substr(0, PREFIX.size()), PREFIX);
}

}  // namespace

// HMAC-SHA-256 keyed once; every use works on a copy of the keyed state, so
// concurrent uses share nothing that changes.
struct JwtCodec::Mac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;

  explicit Mac(std::string_view key) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) keyed = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still needs a valid pointer.
    static const unsigned char NO_KEY = 0;
    const auto* k = key.empty() ? &NO_KEY : reinterpret_cast<const unsigned char*>(key.data());
    // Without a working library every signature fails, and so does signing.
    if (!keyed || EVP_MAC_init(keyed, k, key.size(), params) != 1) release();
  }
  ~Mac() { release(); }

  void release() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    keyed = nullptr;
    mac = nullptr;
  }

  // false only when the library fails.
  bool Compute(std::string_view data, std::array<unsigned char, MAC_SIZE>& out) const {
    if (!keyed) return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    if (!ctx) return false;
    std::size_t n = 0;
    bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == MAC_SIZE;
    EVP_MAC_CTX_free(ctx);
    return ok;
  }
};

JwtCodec::JwtCodec(std::string_view key, Clock clock)
    : mac_(std::make_unique<Mac>(key)), clock_(std::move(clock)), header_(EncodeB64Url(HEADER_JSON)) {}

JwtCodec::~JwtCodec() = default;

std::int64_t JwtCodec::Now() const {
  return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::string JwtCodec::Sign(std::string_view claimsJson) const {
  std::string token = header_;
  token.push_back('.');
  token += EncodeB64Url(claimsJson);
  std::array<unsigned char, MAC_SIZE> sig{};
  if (!mac_->Compute(token, sig)) return {};
  token.push_back('.');
  token += EncodeB64Url(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return token;
}

TokenCheck JwtCodec::Verify(std::string_view token) const {
  TokenCheck out;
  auto fail = [&out](std::string text) {
    out.error = std::move(text);
    out.claims.clear();
    return std::move(out);
  };

  std::size_t dot1 = token.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail("token contains an invalid number of segments");
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signaturePart = token.substr(dot2 + 1);

  auto headerBytes = DecodeB64Url(headerPart);
  if (!headerBytes.Ok()) {
    if (startsWithBearer(token)) return fail("tokenstring should not contain 'bearer '");
    return fail(std::move(*headerBytes.error));
  }
  auto header = decodeHeader(headerBytes.value);
  if (!header.Ok()) return fail(std::move(*header.error));

  auto claimsBytes = DecodeB64Url(claimsPart);
  if (!claimsBytes.Ok()) return fail(std::move(*claimsBytes.error));
  auto claims = decodeClaims(claimsBytes.value);
  if (!claims.Ok()) return fail(std::move(*claims.error));

  auto alg = header.value.find("alg");
  if (alg == header.value.end() || !alg->value().is_string()) return fail("signing method (alg) is unspecified.");
  std::string_view algName = alg->value().get_string();
  bool known = false;
  for (auto name : KNOWN_ALGORITHMS) known = known || name == algName;
  if (!known) return fail("signing method (alg) is unavailable.");
  if (algName != SIGNING_ALGORITHM) return fail("invalid signing algorithm");
  out.keyApplied = true;

  // A time-claim failure waits for the signature check, which outranks it.
  frame::Error timeFault;
  std::int64_t now = Now();
  if (auto exp = timeClaim(claims.value, "exp"); exp && now > *exp) timeFault = "Token is expired";
  if (auto iat = timeClaim(claims.value, "iat"); iat && now < *iat) timeFault = "Token used before issued";
  if (auto nbf = timeClaim(claims.value, "nbf"); nbf && now < *nbf) timeFault = "Token is not valid yet";

  auto sig = DecodeB64Url(signaturePart);
  if (!sig.Ok()) return fail(std::move(*sig.error));
  std::array<unsigned char, MAC_SIZE> want{};
  if (!mac_->Compute(token.substr(0, dot2), want)) return fail("signature is invalid");
  if (sig.value.size() != MAC_SIZE || CRYPTO_memcmp(sig.value.data(), want.data(), MAC_SIZE) != 0)
    return fail("signature is invalid");
  if (timeFault) return fail(std::move(*timeFault));

  auto exp = claims.value.find("exp");
  if (exp == claims.value.end() || exp->value().is_null()) return fail("missing exp field");
  if (!exp->value().is_double()) return fail("exp must be a number");
  if (wholeSeconds(exp->value().get_double()) < Now()) return fail("token is expired");

  out.claims = std::move(claims.value);
  return out;
}

}  // namespace auth
