#pragma once
// The token service: signs users in through the host login exchange and
// issues JSON Web Tokens, and guards every unrouted request on the local
// listener with the latest token issued for its user name.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_types.h"
#include "auth/jwt.h"
#include "frame/core/result.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/log/logger.h"

namespace auth {

// The key: EncodeB64 of the MAC text of swdev1, else of br_v1, else of
// fallbackMac, followed by the salt. Used byte for byte, never decoded.
boost::asio::awaitable<std::string> generateKey(ShellRunner runShell, std::string fallbackMac, std::string salt);

// The key salt from the environment variable, which is then removed from
// the process environment so that no program started later sees it. Empty
// when the variable is not set. Called once at start-up, before any task runs.
std::string TakeKeySalt(const std::string& variable);

// The deployment's salt, or, when it is empty, a random one in UUID form
// made once for this process (tokens then do not outlive a restart). Only
// the fact is logged, never a value.
std::string ResolveKeySalt(std::string_view configured, frame::Logger& log);

struct AuthSettings {
  std::string realm;  // WWW-Authenticate of refusals
  std::chrono::seconds lifetime{0};
  std::string identityKey;  // claim and request value of the identity
};

// Who the caller of the sign-in route is: the identity, or a failure text.
using Authenticator = std::function<boost::asio::awaitable<frame::Result<User>>(frame::Context&)>;

// One entry of the issued-token table.
struct TokenSession {
  std::string Username;
  std::string Token;
  std::chrono::system_clock::time_point ExpireTime;
};

class AuthMiddleware {
 public:
  // out receives whole lines for standard output ("PayloadFunc\n").
  AuthMiddleware(AuthSettings settings, std::string_view key, Authenticator authenticate, frame::Logger& log,
                 Clock clock, frame::LineSink out);
  AuthMiddleware(const AuthMiddleware&) = delete;
  AuthMiddleware& operator=(const AuthMiddleware&) = delete;

  // The sign-in route: a fresh token, or a refusal. Always answers.
  frame::NamedHandler loginHandler();
  // Lets the request continue only with the latest valid token of its user
  // name; otherwise answers with a refusal and stops the chain.
  frame::NamedHandler tokenGuard();

 private:
  boost::asio::awaitable<void> login(frame::Context& ctx);
  boost::asio::awaitable<void> guard(frame::Context& ctx);
  std::string buildClaims(const User& user, std::int64_t exp, std::int64_t iat);
  User identityFromClaims(const boost::json::object& claims);
  bool authorize(const User& user, std::string_view token);
  boost::asio::awaitable<void> answerUnauthorized(frame::Context& ctx, std::string_view failure);
  boost::asio::awaitable<void> answerLogin(frame::Context& ctx, const std::string& userName, std::string token,
                                           std::chrono::system_clock::time_point expire);

  AuthSettings settings_;
  Clock clock_;
  JwtCodec codec_;
  Authenticator authenticate_;
  frame::Logger& log_;
  frame::LineSink out_;

  std::mutex mu_;  // guards loginUser_
  std::unordered_map<std::string, TokenSession> loginUser_;
};

}  // namespace auth
