#pragma once
// Records shared by the token service and the host login exchange: the
// identity of a signed-in user, the sign-in result sent to the browser, and
// the shell runner through which host commands are run.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "frame/core/result.h"

namespace auth {

// A signed-in user. FirstName and LastName stay empty.
struct User {
  std::string UserName;
  std::string ZToken;  // the host's session token
  std::string FirstName;
  std::string LastName;
};

// The result of a sign-in answer, success or refusal; all six members are
// always written, in this order.
struct LoginResponse {
  std::string AccessToken;              // access_token
  std::int64_t Need2sv = 0;             // need_2sv
  std::int64_t SecurityQuestionNo = 0;  // security_question_no
  std::string SecurityQuestionText;     // security_question_text
  std::string EmergencyTryCount;        // emergency_try_count
  std::string EmergencyTryLimit;        // emergency_try_limit
};

// Compact JSON with the members in declared order.
void EncodeLoginResponse(std::string& out, const LoginResponse& r);
std::string EncodeLoginResponse(const LoginResponse& r);

// Reads a JSON text into the record: member names matched without regard
// to letter case, null members skipped. A text that is not well-formed
// fails with the syntax fault ("invalid character 'x' looking for beginning
// of value"); a value of the wrong type fails too. Failures carry an empty
// record.
frame::Result<LoginResponse> DecodeLoginResponse(std::string_view text);

// Runs one command line through the shell, awaited on the caller's
// executor: its output and whether it succeeded (host::RunExec in the
// process; tests answer from a table).
using ShellRunner = std::function<boost::asio::awaitable<std::pair<std::string, bool>>(std::string commandLine)>;

// Text that stands for a secret in log lines: "*" for any non-empty value.
std::string MaskSecret(std::string_view value);

}  // namespace auth
