#pragma once

#include <string>
#include <string_view>

namespace loginsim {

/// The login CGI's answer, one text per child element of ZDocRoot. Kept as
/// texts so that tests can be served values that are not well-formed numbers.
struct HostAnswer {
  std::string isBooting = "0";
  std::string mediaReady = "1";
  std::string ztoken;
  std::string authPassed = "0";
  std::string need2sv = "0";
  std::string lostPhone = "0";
  std::string emergencyTryCount;
  std::string emergencyTryLimit;
  std::string securityQuestionNo = "0";
  std::string securityQuestionText;
  std::string authSid;
  std::string pwStatus = "0";
  std::string isAdmin = "0";
  std::string username;
  std::string groupname;
  std::string fwNotice = "0";
  std::string showVersion = "1";
};

/// Renders the answer as an XML document whose root carries rootName;
/// every value goes into a character data section.
std::string RenderAnswer(const HostAnswer& answer, std::string_view rootName = "ZDocRoot");

/// A document that no XML reader accepts (unclosed elements, stray markup).
std::string RenderMalformed();

}  // namespace loginsim
