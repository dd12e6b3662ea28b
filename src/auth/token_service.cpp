/*
 * Signs users in and lets later requests through only with the token last issued to them. Sign-in
 * runs the authenticator, signs claims built from its user, stores the token in loginUser_ under
 * the user name and returns it. The guard finds a token in the request, verifies it, rebuilds the
 * user from its claims and compares the token with the stored one. Both paths share loginUser_
 * under mu_, and their refusals go through answerUnauthorized. The salt and key helpers produce
 * the signing key, which is needed before the middleware is constructed.
 */
#include "auth/token_service.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <openssl/rand.h>
#include <boost/json/value.hpp>

#include "auth/base64.h"
#include "frame/core/text.h"
#include "frame/core/url_text.h"
#include "relay/answer.h"
#include "relay/envelope.h"
#include "relay/json_codec.h"
#include "relay/result_codes.h"

namespace auth {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

// Tried in this order; generateKey stops at the first one whose command succeeds.
constexpr std::string_view MAC_INTERFACES[] = {"swdev1", "br_v1"};
// Matches six colon-separated groups of one or two hex digits, such as 0a:1b:2c:3d:4e:5f. With -o
// grep prints just the match, and it exits non-zero when there is none.
constexpr std::string_view MAC_PATTERN = " | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";

constexpr std::string_view HEADER_PREFIX = "Bearer";
constexpr std::string_view HOST_TOKEN_CLAIM = "";

// Matched as substrings, so "invalid character" also covers "invalid character 'x' looking for
// beginning of value". The wording must stay in step with the texts Verify and guard produce, or
// the refusal code changes.
constexpr std::string_view TOKEN_INVALID_PHRASES[] = {
    "signature is invalid", "token contains an invalid number of segments", "illegal base64 data",
    "invalid character",    "you don't have permission to access",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first match wins, so a failure mentioning access_token is a login failure whatever else it
// says. The two equality tests need the whole text, letter case included.
std::int64_t refusalCode(std::string_view failure) {
  if (contains(failure, "access_token")) return relay::CODE_LOGIN_FAILED;
  if (failure == "Token is expired") return relay::CODE_TOKEN_EXPIRED;
  if (failure == "cookie token is empty") return relay::CODE_TOKEN_INVALID;
  for (auto phrase : TOKEN_INVALID_PHRASES)
    if (contains(failure, phrase)) return relay::CODE_TOKEN_INVALID;
  return relay::CODE_LOGIN_FAILED;
}

// The envelope, with the sign-in record as result when there is one.
std::string envelope(std::int64_t code, const LoginResponse* result) {
  relay::ZResponse z{code, std::string(relay::MessageFor(code)), std::nullopt};
  if (!result) return z.Encode();
  std::string record;
  EncodeLoginResponse(record, *result);
  return z.EncodeWithRecord(record);
}

// The token from the first source of header, query and cookie that has
// one; without any, the failure text of the last source tried.
frame::Result<std::string> findToken(const frame::Context& ctx) {
  using R = frame::Result<std::string>;
  std::string_view header = ctx.Header("Authorization");
  if (!header.empty()) {
    std::size_t space = header.find(' ');
    // For "Bearer abc" the space is at 6 and the token starts at 7. "Bearer " with nothing after
    // it, or another scheme, does not end the search: the query is tried next.
    if (space != std::string_view::npos && header.substr(0, space) == HEADER_PREFIX && space + 1 < header.size())
      return R::Success(std::string(header.substr(space + 1)));
  }
  if (auto query = ctx.Query("token"); query && !query->empty()) return R::Success(std::move(*query));
  if (auto cookie = ctx.Cookie("jwt")) {
    // A value that does not decode counts as empty.
    if (auto value = frame::QueryUnescape(*cookie); value && !value->empty()) return R::Success(std::move(*value));
  }
  return R::Failure("cookie token is empty");
}

// A missing claim and one that is not a string both give an empty text.
std::string claimText(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

// The fallback stays in place when neither command succeeds. A different MAC text or salt gives a
// different key, and tokens signed with the old one then fail verification.
boost::asio::awaitable<std::string> generateKey(ShellRunner runShell, std::string fallbackMac, std::string salt) {
  std::string mac = std::move(fallbackMac);
  for (auto iface : MAC_INTERFACES) {
    std::string commandLine = "ifconfig " + std::string(iface) + std::string(MAC_PATTERN);
    auto [output, ok] = co_await runShell(std::move(commandLine));
    if (ok) {
      // grep ends its output with a newline, which would otherwise become part of the key.
      mac = std::string(frame::Trim(output, frame::WHITE_SPACE));
      break;
    }
  }
  co_return EncodeB64(mac + salt);
}

std::string TakeKeySalt(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string salt = value ? value : "";
  // Host programs (getcfg, bash, ifconfig, grep) inherit the environment.
  ::unsetenv(variable.c_str());
  return salt;
}

std::string ResolveKeySalt(std::string_view configured, frame::Logger& log) {
  if (!configured.empty()) return std::string(configured);
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success with 1; otherwise each byte is taken from the low 8 bits of one
  // random_device draw.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Keeps the low four bits: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero, which the returned 36 characters leave out.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  log.Info("Token key salt is not configured: a random salt is in use, tokens end with the process");
  return std::string(text, 36);
}

// Members are initialised in declaration order, so clock_ is already filled when codec_ copies it;
// the clock parameter has been moved from by then.
AuthMiddleware::AuthMiddleware(AuthSettings settings, std::string_view key, Authenticator authenticate,
                               frame::Logger& log, Clock clock, frame::LineSink out)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      codec_(key, clock_),
      authenticate_(std::move(authenticate)),
      log_(log),
      out_(std::move(out)) {}

// The handler holds a bare this, so the middleware must outlive whatever keeps the handler. The
// same goes for tokenGuard.
frame::NamedHandler AuthMiddleware::loginHandler() {
  return {"auth.loginHandler", [this](frame::Context& ctx) { return login(ctx); }};
}

frame::NamedHandler AuthMiddleware::tokenGuard() {
  return {"auth.tokenGuard", [this](frame::Context& ctx) { return guard(ctx); }};
}

asio::awaitable<void> AuthMiddleware::login(frame::Context& ctx) {
  frame::Result<User> who = co_await authenticate_(ctx);
  if (!who.Ok()) {
    co_await answerUnauthorized(ctx, *who.error);
    co_return;
  }
  const User& user = who.value;
  auto expire = clock_() + settings_.lifetime;
  // Rounded down to whole seconds: an expiry at 4600.7 s gives an exp of 4600, while the table
  // keeps the unrounded time.
  std::int64_t exp = std::chrono::floor<std::chrono::seconds>(expire.time_since_epoch()).count();
  std::int64_t iat = codec_.Now();
  std::string token = codec_.Sign(buildClaims(user, exp, iat));
  // Refused before loginUser_ is touched, so a token issued earlier to this user keeps working.
  if (token.empty()) {
    co_await answerUnauthorized(ctx, "failed to create JWT Token");
    co_return;
  }
  co_await answerLogin(ctx, user.UserName, std::move(token), expire);
}

// Verify refuses tokens without exp. The identity and host token claims are what
// identityFromClaims reads back.
std::string AuthMiddleware::buildClaims(const User& user, std::int64_t exp, std::int64_t iat) {
  if (out_) out_("PayloadFunc\n");
  log_.Info(user.UserName);
  log_.Info(MaskSecret(user.ZToken));
  const relay::Member claims[] = {
      {HOST_TOKEN_CLAIM, json::string(user.ZToken)},
      {settings_.identityKey, json::string(user.UserName)},
      {"exp", exp},
      {"orig_iat", iat},
  };
  std::string out;
  relay::EncodeTable(out, claims);
  return out;
}

asio::awaitable<void> AuthMiddleware::answerLogin(frame::Context& ctx, const std::string& userName, std::string token,
                                                  std::chrono::system_clock::time_point expire) {
  LoginResponse result;
  // A copy, because the token itself is moved into the table below.
  result.AccessToken = token;
  {
    // The inner scope releases the mutex before the co_await, so it is not held while the
    // coroutine is suspended.
    std::lock_guard lock(mu_);
    // Replaces an earlier entry of the same name, so a second sign-in makes the first token fail
    // in authorize.
    loginUser_[userName] = TokenSession{userName, std::move(token), expire};
  }
  co_await relay::WriteJSON(ctx, 200, envelope(relay::CODE_SUCCESS, &result));
}

asio::awaitable<void> AuthMiddleware::guard(frame::Context& ctx) {
  auto found = findToken(ctx);
  if (!found.Ok()) {
    co_await answerUnauthorized(ctx, *found.error);
    co_return;
  }
  const std::string& token = found.value;
  TokenCheck check = codec_.Verify(token);
  // Set even when the check fails later, for instance on the signature, so its presence does not
  // mean the token was accepted.
  if (check.keyApplied) ctx.Set("JWT_TOKEN", token);
  if (check.error) {
    co_await answerUnauthorized(ctx, *check.error);
    co_return;
  }
  // Must read the claims before they are moved into the context; likewise authorize needs user
  // before it is moved.
  User user = identityFromClaims(check.claims);
  ctx.Set("JWT_PAYLOAD", std::move(check.claims));
  bool allowed = authorize(user, token);
  ctx.Set(settings_.identityKey, std::move(user));
  if (!allowed) {
    co_await answerUnauthorized(ctx, "you don't have permission to access this resource");
    co_return;
  }
  co_await ctx.Next();
}

User AuthMiddleware::identityFromClaims(const json::object& claims) {
  User user;
  user.UserName = claimText(claims, settings_.identityKey);
  user.ZToken = claimText(claims, HOST_TOKEN_CLAIM);
  if (log_.Enabled(frame::Level::Info)) {
    // Masking works on a copy, since guard still passes the real claims on to the context.
    json::object shown = claims;
    if (auto it = shown.find(HOST_TOKEN_CLAIM); it != shown.end() && it->value().is_string())
      it->value() = json::string(MaskSecret(it->value().get_string()));
    log_.Info("IdentityHandler");
    log_.Info("claims : ", relay::Encode(shown));
    log_.Info(user.UserName);
    log_.Info(MaskSecret(user.ZToken));
  }
  return user;
}

// Needs the exact text of the latest token. The table lives in memory only, so a correctly signed
// token from before a restart is refused. Expiry is not looked at here, as Verify has already
// checked it.
bool AuthMiddleware::authorize(const User& user, std::string_view token) {
  bool passed;
  {
    std::lock_guard lock(mu_);
    auto it = loginUser_.find(user.UserName);
    passed = it != loginUser_.end() && it->second.Token == token;
  }
  if (passed) {
    log_.Info("Authorizator: Token is passed ");
  } else {
    log_.Error("Authorizator: Token is failed ");
  }
  return passed;
}

// The failure may itself be an encoded login response. When it mentions access_token, the decoded
// record goes back as the result, or a blank record if decoding failed. The HTTP status is 200
// even so; the refusal shows in the body's code and the WWW-Authenticate header.
asio::awaitable<void> AuthMiddleware::answerUnauthorized(frame::Context& ctx, std::string_view failure) {
  ctx.ResponseHeaders().set("WWW-Authenticate", "JWT realm=" + settings_.realm);
  log_.Error("Unauthorized :", failure);
  auto decoded = DecodeLoginResponse(failure);
  if (!decoded.Ok()) {
    if (out_) out_(*decoded.error + "\n");
    decoded.value = LoginResponse{};
  }
  std::int64_t code = refusalCode(failure);
  bool withResult = contains(failure, "access_token");
  const std::string body = envelope(code, withResult ? &decoded.value : nullptr);
  co_await relay::WriteJSON(ctx, 200, body);
}

}  // namespace auth
