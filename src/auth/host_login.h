#pragma once
// The sign-in check: collects what the caller brings (session cookies, or
// user name and password and the answers of the host's 2-step
// verification), submits it to the host login CGI on 127.0.0.1 and turns
// the host's XML answer into an identity or a failure text.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_types.h"
#include "frame/client/net_client.h"
#include "frame/core/result.h"
#include "frame/http/context.h"
#include "frame/log/logger.h"
#include "frame/work/worker_pool.h"
#include "host/host_paths.h"

namespace auth {

// The sign-in record of one request.
struct LoginData {
  std::string Sid;              // sid: the session cookies
  std::string ZToken;           // ztoken: the ztoken cookie
  std::string Username;         // username
  std::string GetQuestion;      // get_question
  std::string Password;         // password
  std::string AccessToken;      // access_token
  std::string SecurityCode;     // security_code
  std::string SecurityAnswer;   // security_answer
  std::string SendMail;         // send_mail
  std::string ServiceKey;       // serviceKey
  std::string ForceToCheck2Sv;  // force_to_check_2sv
  std::string User;             // user: copied from Username
  std::string Pwd;              // pwd: copied from Password
  std::string RemMe;            // remme
  std::string RemoteIp;         // remote_ip: the client address
};

// The host's answer; the empty answer has every text empty, every integer 0.
struct ZDocRoot {
  std::string Text;     // character data of the root
  std::string Version;  // attribute "version" of the root
  std::string IsBooting;
  std::string MediaReady;
  std::string Ztoken;
  std::int64_t AuthPassed = 0;
  std::int64_t Need2sv = 0;
  std::int64_t LostPhone = 0;
  std::string EmergencyTryCount;
  std::string EmergencyTryLimit;
  std::int64_t SecurityQuestionNo = 0;
  std::string SecurityQuestionText;
  std::string AuthSid;
  std::string PwStatus;
  std::string IsAdmin;
  std::string Username;
  std::string Groupname;
  std::string FwNotice;
  std::string ShowVersion;
};

// Decodes the CGI's XML: the root must be ZDocRoot; children are matched by
// name, the last of a name counts; integers are trimmed decimal int64 (empty
// is 0). Any fault fails the whole answer.
frame::Result<ZDocRoot> DecodeHostAnswer(std::string_view xml);

// The CGI's answer text for the log: the content of every ztoken and authSid
// element shows "*". Names are compared after any namespace prefix and
// without regard to case; character data sections, comments and quoted
// attribute values never end such an element, only its own end tag does;
// a text that ends inside one ends with "*".
std::string MaskHostAnswerText(std::string_view xml);

// The answer as JSON for log lines, ztoken and authSid masked.
std::string HostAnswerForLog(const ZDocRoot& answer);

// The record as JSON for log lines, its secrets masked.
std::string LoginDataForLog(const LoginData& record);

class HostLogin {
 public:
  // paths: the host's configuration reader and system configuration, read
  // through runShell afresh for every exchange to choose scheme and port.
  // client: the shared outbound client (https is not verified). pool:
  // decodes the body; a body it cannot decode counts as nothing bound.
  HostLogin(host::HostPaths paths, ShellRunner runShell, frame::NetClient& client, frame::WorkerPool& pool,
            frame::Logger& log);

  // The identity of the caller, or a failure text: "incorrect Username or
  // Password" when it brings nothing to sign in with, otherwise the JSON of
  // the failure record.
  boost::asio::awaitable<frame::Result<User>> authenticate(frame::Context& ctx) const;

  // One or two exchanges with the CGI (a second asks for the security
  // question); the first answer with the question copied in.
  boost::asio::awaitable<ZDocRoot> HBXLogin(LoginData record) const;

 private:
  boost::asio::awaitable<LoginData> bindBody(frame::Context& ctx) const;
  boost::asio::awaitable<ZDocRoot> request(std::string_view resource, const LoginData& record) const;
  boost::asio::awaitable<std::string> getHbxSSL() const;
  boost::asio::awaitable<std::string> getNonSSLPort() const;
  boost::asio::awaitable<std::string> getSSLPort() const;
  // section, key and fallback are constants of the system.
  boost::asio::awaitable<std::string> getcfg(std::string_view section, std::string_view key,
                                             std::string_view fallback) const;

  host::HostPaths paths_;
  ShellRunner runShell_;
  frame::NetClient& client_;
  frame::WorkerPool& pool_;
  frame::Logger& log_;
};

}  // namespace auth
