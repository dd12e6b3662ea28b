/*
 * Turns a text of colon-separated account lines into a map from user name to Account that sign-in
 * code can query. Load reads the whole file and hands it to Parse, which cuts it into lines,
 * splits each one at its colons and lets parseOptions apply the segments after the password. The
 * first bad line ends parsing with an error text and no store, so a caller gets either the full
 * set or nothing.
 */
#include "account_store.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace loginsim {
namespace {

std::vector<std::string> splitColons(std::string_view line) {
  std::vector<std::string> parts;
  while (true) {
    const auto colon = line.find(':');
    // When no colon is left, find gives npos and substr takes the rest. Empty segments are kept:
    // "a::b" yields "a", "" and "b".
    parts.emplace_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line = line.substr(colon + 1);
  }
  return parts;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Fills account from the option segments after user and password.
std::string parseOptions(const std::vector<std::string>& parts, Account& account) {
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (startsWith(part, "2sv=")) {
      // The question text and answer follow as their own segments.
      if (i + 2 >= parts.size()) return "2sv= needs NO:TEXT:ANSWER";
      account.questionNo = part.substr(4);
      account.questionText = parts[i + 1];
      account.answer = parts[i + 2];
      // Steps over the two segments just taken. With the loop's own ++i, "2sv=1:Pet:Rex" starting
      // at index 2 continues at index 5.
      i += 2;
    } else if (startsWith(part, "code=")) {
      account.code = part.substr(5);
    } else if (startsWith(part, "lost_phone=")) {
      account.lostPhone = part.substr(11);
    } else if (startsWith(part, "sid=")) {
      account.sid = part.substr(4);
    } else if (startsWith(part, "ztoken=")) {
      account.ztoken = part.substr(7);
    } else {
      return "unknown option '" + part + "'";
    }
  }
  return {};
}

}  // namespace

std::pair<std::optional<AccountStore>, std::string> AccountStore::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot open accounts file " + path};
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

std::pair<std::optional<AccountStore>, std::string> AccountStore::Parse(std::string_view text) {
  AccountStore store;
  int lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const auto parts = splitColons(line);
    // "bob:" passes with an empty password, while "bob" alone is an error.
    if (parts.size() < 2 || parts[0].empty()) {
      return {std::nullopt, "accounts line " + std::to_string(lineNo) + ": expected user:password"};
    }
    Account account;
    account.user = parts[0];
    account.password = parts[1];
    if (auto err = parseOptions(parts, account); !err.empty()) {
      return {std::nullopt, "accounts line " + std::to_string(lineNo) + ": " + err};
    }
    // The map key is copied before the move assignment empties account. A later line for the same
    // user replaces the earlier one.
    store.accounts_[account.user] = std::move(account);
  }
  return {std::move(store), {}};
}

const Account* AccountStore::Find(std::string_view user) const {
  const auto it = accounts_.find(user);
  return it == accounts_.end() ? nullptr : &it->second;
}

}  // namespace loginsim
