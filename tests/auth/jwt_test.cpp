/*
 * Tests JwtCodec, which signs claims JSON into a token and verifies a token into claims or a
 * failure text. The test tokens are signed by helpers with their own HMAC call, so the codec is
 * not judged by its own signatures, and time comes from a clock set by hand. Verify works in
 * stages, segments and header first, then claims, algorithm, signature and time, and the failure
 * table pins which stage speaks first. keyApplied tells whether checking got as far as using the
 * key.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "auth/base64.h"
#include "test_rig.h"

namespace auth {
namespace {

using authtest::HS256_HEADER;
using authtest::MakeToken;

constexpr std::string_view KEY = "MDA6MTE6MjI6MzM6NDQ6NTUzYjdlMWQ0Mi04YTZmLTRjMDktYjVkMy03ZTIxZjBhOWM2NDg=";
// Claims are written relative to this second: 1700000100 lies 100 s ahead and 1699999999 is one
// second past.
constexpr std::int64_t NOW = 1700000000;

class JwtTest : public ::testing::Test {
 protected:
  // Must stand before codec: members are initialised in order, and the function from Fn() points
  // back to this clock, so the clock must also outlive the codec.
  authtest::ManualClock clock{NOW};
  JwtCodec codec{KEY, clock.Fn()};

  std::string Claims(std::string_view extra) { return "{" + std::string(extra) + "}"; }
  std::string Good(std::string_view claimsJson) { return MakeToken(KEY, HS256_HEADER, claimsJson); }
  // Takes a segment that is already encoded and signs it as it stands, so a test can vary the
  // encoding or the text after the JSON and still have a matching signature.
  std::string WithClaimsSegment(std::string_view segment) {
    std::string input = EncodeB64Url(HS256_HEADER) + "." + std::string(segment);
    return input + "." + authtest::SignatureOf(KEY, input);
  }
};

TEST_F(JwtTest, SignsLikeAnyHs256Implementation) {
  // Reference token computed with an independent HMAC-SHA-256 implementation.
  const std::string claims = R"({"":"zt","Pelix login":"admin","exp":1700086400,"orig_iat":1700000000})";
  // HMAC gives the same signature for the same key and text, so the whole token can be compared
  // with a fixed one.
  EXPECT_EQ(codec.Sign(claims),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyIiOiJ6dCIsIlBlbGl4IGxvZ2luIjoiYWRtaW4iLCJleHAiOjE3MDAwODY0MDAsIm9yaWdfaWF0IjoxNzAwMDAwMDAwfQ."
            "n-UW15XMKDSR0sMVVUAg5mgkrc3zg-_QUlAGAKGK7Sk");
  TokenCheck check = codec.Verify(codec.Sign(claims));
  ASSERT_FALSE(check.error) << *check.error;
  EXPECT_TRUE(check.keyApplied);
  EXPECT_EQ(check.claims.at("Pelix login").as_string(), "admin");
  EXPECT_EQ(check.claims.at("").as_string(), "zt");
  // Numbers are read as floating point.
  EXPECT_DOUBLE_EQ(check.claims.at("exp").as_double(), 1700086400.0);
}

// Every row of the failure table: the token, the failure text, and whether
// the key was applied (the raw token is then recorded by the guard).
TEST_F(JwtTest, FailuresInCheckingOrder) {
  const std::string valid = Good(Claims(R"("exp":1700000100)"));
  std::string damaged = valid;
  damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
  const std::string expired = Good(Claims(R"("exp":1699999999)"));
  std::string expiredDamaged = expired;
  expiredDamaged.back() = expiredDamaged.back() == 'A' ? 'B' : 'A';
  const std::string goodClaims = EncodeB64Url(R"({"exp":1700000100})");

  // A header cut short gives "unexpected end of JSON input", the message for a whole text; claims
  // give "unexpected EOF", the message for a first value. In the "bearer." row the word itself
  // decodes: 'b' is 27 and 'e' is 30 in base64, so the first byte is 27 * 4 + 1 = 109, 'm', and
  // the prefix message is not used. "Token is expired" comes from the time check, "token is
  // expired" from the later expiry check, which exp 0 reaches.
  struct Case {
    std::string name;
    std::string token;
    std::string failure;
    bool keyApplied;
  } cases[] = {
      {"two segments", "a.b", "token contains an invalid number of segments", false},
      {"four segments", valid + ".x", "token contains an invalid number of segments", false},
      {"empty", "", "token contains an invalid number of segments", false},
      {"header not base64url", "ey+J." + goodClaims + ".x", "illegal base64 data at input byte 2", false},
      {"bearer prefix, any case", "BeArEr " + valid, "tokenstring should not contain 'bearer '", false},
      {"bearer prefix only matters for a bad header", "bearer." + goodClaims + ".x",
       "invalid character 'm' looking for beginning of value", false},
      {"header JSON broken at a character", MakeToken(KEY, "{alg}", "{}"),
       "invalid character 'a' looking for beginning of object key string", false},
      {"header JSON cut short", MakeToken(KEY, R"({"alg":)", "{}"), "unexpected end of JSON input", false},
      {"header not an object", MakeToken(KEY, R"(["HS256"])", "{}"), "json: cannot unmarshal array into an object",
       false},
      {"claims not base64url", EncodeB64Url(HS256_HEADER) + ".abcde.x", "illegal base64 data at input byte 5", false},
      {"claims JSON broken at a character", MakeToken(KEY, HS256_HEADER, "{exp}"),
       "invalid character 'e' looking for beginning of object key string", false},
      {"claims JSON cut short", MakeToken(KEY, HS256_HEADER, R"({"exp":)"), "unexpected EOF", false},
      {"claims empty", MakeToken(KEY, HS256_HEADER, ""), "EOF", false},
      {"claims not an object", MakeToken(KEY, HS256_HEADER, "[1]"), "json: cannot unmarshal array into an object",
       false},
      {"alg missing", MakeToken(KEY, R"({"typ":"JWT"})", "{}"), "signing method (alg) is unspecified.", false},
      {"alg not text", MakeToken(KEY, R"({"alg":256})", "{}"), "signing method (alg) is unspecified.", false},
      {"alg unknown", MakeToken(KEY, R"({"alg":"HS257"})", "{}"), "signing method (alg) is unavailable.", false},
      {"alg none", MakeToken(KEY, R"({"alg":"none"})", R"({"exp":1700000100})"), "invalid signing algorithm", false},
      {"alg HS512", MakeToken(KEY, R"({"alg":"HS512"})", R"({"exp":1700000100})"), "invalid signing algorithm", false},
      {"alg RS256", MakeToken(KEY, R"({"alg":"RS256"})", R"({"exp":1700000100})"), "invalid signing algorithm", false},
      {"signature damaged", damaged, "signature is invalid", true},
      {"signature from another key", MakeToken("other", HS256_HEADER, R"({"exp":1700000100})"), "signature is invalid",
       true},
      {"signature empty", valid.substr(0, valid.rfind('.') + 1), "signature is invalid", true},
      {"signature not base64url", valid.substr(0, valid.rfind('.') + 1) + "a*", "illegal base64 data at input byte 1",
       true},
      {"expired and damaged: the signature counts", expiredDamaged, "signature is invalid", true},
      {"expired", expired, "Token is expired", true},
      {"issued in the future", Good(R"({"exp":1700000100,"iat":1700000001})"), "Token used before issued", true},
      {"not valid yet", Good(R"({"exp":1700000100,"nbf":1700000001})"), "Token is not valid yet", true},
      {"the last failing time claim counts", Good(R"({"exp":1,"iat":1700000005,"nbf":1700000005})"),
       "Token is not valid yet", true},
      {"exp missing", Good("{}"), "missing exp field", true},
      {"exp null", Good(R"({"exp":null})"), "missing exp field", true},
      {"exp not a number", Good(R"({"exp":"1700000100"})"), "exp must be a number", true},
      {"exp zero skips the time check but not the expiry", Good(R"({"exp":0})"), "token is expired", true},
  };
  for (const auto& c : cases) {
    TokenCheck check = codec.Verify(c.token);
    ASSERT_TRUE(check.error.has_value()) << c.name;
    EXPECT_EQ(*check.error, c.failure) << c.name;
    EXPECT_EQ(check.keyApplied, c.keyApplied) << c.name;
    // A refused token yields no claims, even when they were decoded before the check that failed.
    EXPECT_TRUE(check.claims.empty()) << c.name;
  }
}

TEST_F(JwtTest, ExpiryComparesWholeSeconds) {
  // exp equal to now passes; a fraction is cut off, not rounded.
  for (std::string_view claims : {R"({"exp":1700000000})", R"({"exp":1700000000.9})"}) {
    // The last nanosecond of second NOW still counts as NOW, so both claims pass.
    clock.Set(NOW, 999999999);
    TokenCheck check = codec.Verify(Good(claims));
    EXPECT_FALSE(check.error) << claims << ": " << check.error.value_or("");
  }
  clock.Set(NOW + 1);
  // 1700000000.9 is cut to 1700000000, which is less than 1700000001. Rounded up it would equal
  // the clock and pass.
  EXPECT_EQ(codec.Verify(Good(R"({"exp":1700000000.9})")).error.value_or(""), "Token is expired");
  // iat and nbf equal to now pass.
  clock.Set(NOW);
  EXPECT_FALSE(codec.Verify(Good(R"({"exp":1700000000,"iat":1700000000,"nbf":1700000000})")).error);
  // Non-numeric iat and nbf are not time claims.
  EXPECT_FALSE(codec.Verify(Good(R"({"exp":1700000000,"iat":"later","nbf":true})")).error);
}

TEST_F(JwtTest, ExpiryPassingBetweenTheTwoReadingsIsCaughtByTheSecond) {
  clock.Set(NOW, 999999999);
  // A reading gives the old value and then steps: the first falls in second 1700000000 and
  // satisfies exp, the next is 1700000001 and does not. Verify thus has to read the clock
  // separately for its two checks; one shared reading would let this token pass.
  clock.StepPerReading(std::chrono::nanoseconds(1));  // the second reading is one second later
  TokenCheck check = codec.Verify(Good(R"({"exp":1700000000})"));
  EXPECT_EQ(check.error.value_or(""), "token is expired");
}

TEST_F(JwtTest, ClaimsAreTheFirstJsonValueOfTheirSegment) {
  // What follows the claims object is not read; padding may be present.
  TokenCheck check = codec.Verify(WithClaimsSegment(EncodeB64Url(R"({"exp":1700000100} trailing)")));
  // The trailing text is part of the signed segment, so the signature matches; only the JSON
  // reading stops after the closing brace.
  EXPECT_FALSE(check.error) << check.error.value_or("");
  check = codec.Verify(WithClaimsSegment(EncodeB64(R"({"exp":1700000100})")));
  EXPECT_FALSE(check.error) << check.error.value_or("");
}

}  // namespace
}  // namespace auth
