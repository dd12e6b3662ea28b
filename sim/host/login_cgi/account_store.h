#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace loginsim {

/// One host account as configured for the simulator.
struct Account {
  std::string user;
  std::string password;
  // 2-step verification: enabled when a question or a code is configured.
  std::string questionNo;
  std::string questionText;
  std::string answer;
  std::string code;
  std::string lostPhone = "0";
  // Sessions known from the start, so a test can sign in by cookie alone.
  std::string sid;
  std::string ztoken;

  bool HasTwoStep() const { return !questionNo.empty() || !code.empty(); }
};

/// Accounts read from a text file, one per line:
///   user:password[:2sv=NO:TEXT:ANSWER][:code=DIGITS][:lost_phone=N][:sid=S][:ztoken=Z]
/// Blank lines and lines starting with '#' are skipped.
class AccountStore {
 public:
  /// Returns the store or an error text naming the offending line.
  static std::pair<std::optional<AccountStore>, std::string> Load(const std::string& path);
  static std::pair<std::optional<AccountStore>, std::string> Parse(std::string_view text);

  const Account* Find(std::string_view user) const;
  const std::map<std::string, Account, std::less<>>& All() const { return accounts_; }

 private:
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace loginsim
