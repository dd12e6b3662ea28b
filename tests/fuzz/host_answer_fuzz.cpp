// The host's XML sign-in answer: decoding never fails other than with an
// error, and its log form is one JSON object that shows every member as
// decoded except ztoken and authSid, which show "*" (or nothing when empty).

#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "auth/host_login.h"
#include "fuzz_check.h"
#include "relay/json_codec.h"

namespace json = boost::json;
using fuzzcheck::Expect;
using fuzzcheck::ValidUtf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml = fuzzcheck::View(data, size);
  auto answer = auth::DecodeHostAnswer(xml);
  if (!answer.Ok()) {
    Expect(!answer.error->empty(), "a failure says why", xml);
    return 0;
  }
  const auth::ZDocRoot& a = answer.value;
  std::string line = auth::HostAnswerForLog(a);
  Expect(line.find('\n') == std::string::npos, "the log form is one line", line);
  auto decoded = relay::Decode(line);
  Expect(decoded.Ok() && decoded.value.is_object(), "the log form is a JSON object", line);
  const json::object& o = decoded.value.get_object();

  auto text = [&](std::string_view key) -> std::string {
    const json::value* v = o.if_contains(key);
    Expect(v && v->is_string(), "every text member is there", key);
    return std::string(v->get_string());
  };
  Expect(text("ztoken") == (a.Ztoken.empty() ? "" : "*"), "ztoken is masked", line);
  Expect(text("authSid") == (a.AuthSid.empty() ? "" : "*"), "authSid is masked", line);
  const std::pair<std::string_view, const std::string*> shown[] = {
      {"text", &a.Text},
      {"version", &a.Version},
      {"is_booting", &a.IsBooting},
      {"mediaReady", &a.MediaReady},
      {"emergency_try_count", &a.EmergencyTryCount},
      {"emergency_try_limit", &a.EmergencyTryLimit},
      {"security_question_text", &a.SecurityQuestionText},
      {"pw_status", &a.PwStatus},
      {"isAdmin", &a.IsAdmin},
      {"username", &a.Username},
      {"groupname", &a.Groupname},
      {"fwNotice", &a.FwNotice},
      {"showVersion", &a.ShowVersion},
  };
  // With those equal to what was decoded, a secret shows only where the
  // host itself repeated it.
  for (auto [key, value] : shown)
    if (ValidUtf8(*value)) Expect(text(key) == *value, "other members show as decoded", key);
  return 0;
}
