/*
 * Decides the answer to a login form and keeps the state that lasts between forms: accounts,
 * sessions indexed by sid and by ztoken, and failed tries per user. Handle checks the reserved
 * user names first; handleLogin then tries tokens before the password, and handlePassword sends
 * accounts with a second step on to handleTwoStep. Successes are built by signedIn, while refused
 * counts a failure. A full password sign-in clears the user's count, but a sign-in by token leaves
 * it as it is.
 */
#include "login_service.h"

#include <utility>

namespace loginsim {
namespace {

bool isAdminUser(std::string_view user) { return user == "admin"; }

}  // namespace

LoginService::LoginService(AccountStore accounts, std::function<std::string(std::size_t)> newToken)
    : accounts_(std::move(accounts)), newToken_(std::move(newToken)) {
  for (const auto& [name, account] : accounts_.All()) {
    // An account may configure just one of the two tokens; the session is then found by that one,
    // and the other stays empty in answers.
    if (!account.sid.empty() || !account.ztoken.empty()) {
      addSession({name, account.sid, account.ztoken});
    }
  }
}

LoginReply LoginService::Handle(const Form& form) {
  const std::string user = form.Get("user");
  // An empty result means an ordinary user name. The reserved names come first, so an account with
  // such a name cannot be reached by password.
  if (auto special = handleSpecial(user); !special.empty()) {
    return {std::move(special), user == "slow" ? SLOW_DELAY : std::chrono::milliseconds{0}};
  }
  return {RenderAnswer(handleLogin(form)), std::chrono::milliseconds{0}};
}

// User names reserved for provoking the caller's error paths; they need no
// account and ignore every other field.
std::string LoginService::handleSpecial(std::string_view user) {
  if (user == "badxml") return RenderMalformed();
  if (user == "wrongroot" || user == "nonint" || user == "spaces" || user == "slow") {
    // Opens a real session, so the tokens in these answers work in later requests.
    HostAnswer answer = signedIn(openSession(std::string(user)));
    if (user == "wrongroot") return RenderAnswer(answer, "Other");
    if (user == "nonint") answer.authPassed = "yes";
    if (user == "spaces") answer.authPassed = " 1 ";
    return RenderAnswer(answer);
  }
  return {};
}

HostAnswer LoginService::handleLogin(const Form& form) {
  // A live host session signs in by itself, whatever user is named.
  const std::string ztoken = form.Get("ztoken");
  if (!ztoken.empty()) {
    // When both tokens are sent and known, the ztoken decides.
    if (const auto it = byZtoken_.find(ztoken); it != byZtoken_.end()) return signedIn(it->second);
  }
  const std::string sid = form.Get("sid");
  if (!sid.empty()) {
    if (const auto it = bySid_.find(sid); it != bySid_.end()) return signedIn(it->second);
  }
  // A stale token without a password is turned down without counting as a failed try. With a
  // password, the form goes on as a normal sign-in.
  if (form.Get("pwd").empty() && (!ztoken.empty() || !sid.empty())) return HostAnswer{};
  return handlePassword(form);
}

HostAnswer LoginService::handlePassword(const Form& form) {
  const std::string user = form.Get("user");
  if (user.empty()) return HostAnswer{};
  const Account* account = accounts_.Find(user);
  // An unknown user gets the same counted refusal as a wrong password.
  if (account == nullptr || form.Get("pwd") != account->password) return refused(user);
  // The right password alone does not clear the failed tries here; that waits for the second step.
  if (account->HasTwoStep()) return handleTwoStep(form, *account);
  failedTries_.erase(user);
  return signedIn(openSession(user));
}

HostAnswer LoginService::handleTwoStep(const Form& form, const Account& account) {
  const std::string code = form.Get("security_code");
  const std::string answer = form.Get("security_answer");
  if (code.empty() && answer.empty()) {
    // With lost_phone 2 the question is only told on the get_question pass.
    const bool withQuestion = account.lostPhone != "2" || form.Get("get_question") == "1";
    return twoStepWanted(account, withQuestion);
  }
  // An account without a code has an empty one, which the non-empty code sent can never equal.
  const bool codeOk = !code.empty() && code == account.code;
  const bool answerOk = !answer.empty() && !account.answer.empty() && answer == account.answer;
  if (codeOk || answerOk) {
    failedTries_.erase(account.user);
    return signedIn(openSession(account.user));
  }
  // After a wrong code or answer the question is included even with lost_phone 2. The answer still
  // asks for the second step, and only the two counters are taken from the refusal.
  HostAnswer wanted = twoStepWanted(account, true);
  const HostAnswer counted = refused(account.user);
  wanted.emergencyTryCount = counted.emergencyTryCount;
  wanted.emergencyTryLimit = counted.emergencyTryLimit;
  return wanted;
}

HostAnswer LoginService::signedIn(const Session& session) const {
  HostAnswer answer;
  answer.authPassed = "1";
  answer.ztoken = session.ztoken;
  answer.authSid = session.sid;
  answer.username = session.user;
  answer.isAdmin = isAdminUser(session.user) ? "1" : "0";
  answer.groupname = isAdminUser(session.user) ? "administrators" : "everyone";
  return answer;
}

LoginService::Session LoginService::openSession(const std::string& user) {
  // Braces evaluate left to right, so the sid is drawn first. It has 16 hex characters and the
  // ztoken 32.
  Session session{user, newToken_(8), newToken_(16)};
  addSession(session);
  return session;
}

void LoginService::addSession(Session session) {
  // Has to copy, since the next line still needs the session and moves it away.
  if (!session.sid.empty()) bySid_[session.sid] = session;
  if (!session.ztoken.empty()) byZtoken_[session.ztoken] = std::move(session);
}

HostAnswer LoginService::refused(const std::string& user) {
  HostAnswer answer;
  // A missing entry starts at 0, so the first refusal reports "1".
  answer.emergencyTryCount = std::to_string(++failedTries_[user]);
  answer.emergencyTryLimit = std::string(EMERGENCY_TRY_LIMIT);
  return answer;
}

HostAnswer LoginService::twoStepWanted(const Account& account, bool withQuestion) const {
  HostAnswer answer;
  answer.need2sv = "1";
  answer.lostPhone = account.lostPhone;
  if (withQuestion) {
    // An account with only a code has no question number and reports "0".
    answer.securityQuestionNo = account.questionNo.empty() ? "0" : account.questionNo;
    answer.securityQuestionText = account.questionText;
  }
  return answer;
}

}  // namespace loginsim
