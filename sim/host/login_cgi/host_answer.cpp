/*
 * Builds the XML text of a login answer by plain string appending. RenderAnswer walks a table of
 * element names and values, and each value passes through cdata, so markup characters in it need
 * no escaping. RenderMalformed returns a fixed broken text instead.
 */
#include "host_answer.h"

#include <utility>

namespace loginsim {
namespace {

// "]]>" cannot appear inside one section, so it is split across two.
std::string cdata(std::string_view value) {
  std::string out = "<![CDATA[";
  std::size_t from = 0;
  for (auto at = value.find("]]>"); at != std::string_view::npos; at = value.find("]]>", from)) {
    // For "a]]>b" the match is at 1, so the first section gets "a]]", from becomes 3 and the next
    // section starts with ">b".
    out.append(value.substr(from, at - from + 2));
    out.append("]]><![CDATA[");
    from = at + 2;
  }
  out.append(value.substr(from));
  out.append("]]>");
  return out;
}

// The name is written as it is, so it must already be a valid XML element name.
void element(std::string& out, std::string_view name, std::string_view value) {
  out.append("<").append(name).append(">");
  out.append(cdata(value));
  out.append("</").append(name).append(">");
}

}  // namespace

std::string RenderAnswer(const HostAnswer& a, std::string_view rootName) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out.append("<").append(rootName).append(R"( version="1.0">)");
  // The table refers to the strings in the answer without copying them, and its order is the order
  // of the elements in the document.
  const std::pair<std::string_view, const std::string&> fields[] = {
      {"is_booting", a.isBooting},
      {"mediaReady", a.mediaReady},
      {"ztoken", a.ztoken},
      {"authPassed", a.authPassed},
      {"need_2sv", a.need2sv},
      {"lost_phone", a.lostPhone},
      {"emergency_try_count", a.emergencyTryCount},
      {"emergency_try_limit", a.emergencyTryLimit},
      {"security_question_no", a.securityQuestionNo},
      {"security_question_text", a.securityQuestionText},
      {"authSid", a.authSid},
      {"pw_status", a.pwStatus},
      {"isAdmin", a.isAdmin},
      {"username", a.username},
      {"groupname", a.groupname},
      {"fwNotice", a.fwNotice},
      {"showVersion", a.showVersion},
  };
  for (const auto& [name, value] : fields) element(out, name, value);
  out.append("</").append(rootName).append(">");
  return out;
}

std::string RenderMalformed() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><ZDocRoot version="1.0"><authPassed><![CDATA[1]]></authPassed><ztoken>)"
         R"(<username>broken</ZDocRoot)";
}

}  // namespace loginsim
