#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "account_store.h"
#include "form.h"
#include "host_answer.h"

namespace loginsim {

/// What the CGI sends back for one form: the document and how long to hold
/// it before answering.
struct LoginReply {
  std::string body;
  std::chrono::milliseconds delay{0};
};

/// The host's sign-in logic: passwords, 2-step verification, sessions issued
/// by earlier sign-ins, per-user failed-attempt counters, and a few user
/// names that provoke broken answers for tests.
///
/// Not thread-safe: the server drives it from a single thread.
class LoginService {
 public:
  static constexpr std::string_view EMERGENCY_TRY_LIMIT = "5";
  static constexpr std::chrono::milliseconds SLOW_DELAY{3000};

  /// newToken(bytes) yields a fresh random hex token of 2*bytes characters.
  LoginService(AccountStore accounts, std::function<std::string(std::size_t)> newToken);

  LoginReply Handle(const Form& form);

 private:
  struct Session {
    std::string user;
    std::string sid;
    std::string ztoken;
  };

  std::string handleSpecial(std::string_view user);
  HostAnswer handleLogin(const Form& form);
  HostAnswer handlePassword(const Form& form);
  HostAnswer handleTwoStep(const Form& form, const Account& account);

  HostAnswer signedIn(const Session& session) const;
  Session openSession(const std::string& user);
  HostAnswer refused(const std::string& user);
  HostAnswer twoStepWanted(const Account& account, bool withQuestion) const;
  void addSession(Session session);

  AccountStore accounts_;
  std::function<std::string(std::size_t)> newToken_;
  std::map<std::string, Session, std::less<>> bySid_;
  std::map<std::string, Session, std::less<>> byZtoken_;
  std::map<std::string, int, std::less<>> failedTries_;
};

}  // namespace loginsim
