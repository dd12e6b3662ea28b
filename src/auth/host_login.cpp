#include "auth/host_login.h"

#include <algorithm>
#include <charconv>

#include <boost/json/value.hpp>
#include <pugixml.hpp>

#include "auth/json_syntax.h"
#include "frame/core/masking.h"
#include "frame/core/text.h"
#include "frame/core/url_text.h"
#include "frame/http/form_binding.h"
#include "frame/work/blocking.h"
#include "relay/envelope.h"
#include "relay/json_codec.h"

namespace auth {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

constexpr std::string_view LOGIN_RESOURCE = "cgi-bin/authLogin.cgi";
constexpr std::string_view NO_CREDENTIALS = "incorrect Username or Password";
constexpr std::string_view EXCHANGE_FAILED = "[Login] Failed to authLogin HBX api : ";
// Bodies beyond this are not bound (the multipart memory cap plus headroom).
constexpr std::size_t MAX_BODY_BYTES = frame::MAX_MULTIPART_MEMORY + (1 << 20);

// A field of the sign-in record: its JSON name, its form key, and whether
// its value is kept out of log lines.
struct Field {
  std::string_view json;
  std::string_view form;
  std::string LoginData::*member;
  bool secret;
};

const Field FIELDS[] = {
    {"sid", "Sid", &LoginData::Sid, true},
    {"ztoken", "ZToken", &LoginData::ZToken, true},
    {"username", "Username", &LoginData::Username, false},
    {"get_question", "GetQuestion", &LoginData::GetQuestion, false},
    {"password", "Password", &LoginData::Password, true},
    {"access_token", "AccessToken", &LoginData::AccessToken, true},
    {"security_code", "SecurityCode", &LoginData::SecurityCode, true},
    {"security_answer", "SecurityAnswer", &LoginData::SecurityAnswer, true},
    {"send_mail", "SendMail", &LoginData::SendMail, false},
    {"serviceKey", "ServiceKey", &LoginData::ServiceKey, false},
    {"force_to_check_2sv", "ForceToCheck2Sv", &LoginData::ForceToCheck2Sv, false},
    {"user", "User", &LoginData::User, false},
    {"pwd", "Pwd", &LoginData::Pwd, true},
    {"remme", "RemMe", &LoginData::RemMe, false},
    {"remote_ip", "RemoteIp", &LoginData::RemoteIp, false},
};

// Body types the framework's binder would decode with a binder of their
// own; their bodies are not read into the record.
constexpr std::string_view OTHER_BINDER_TYPES[] = {
    "application/xml",     "text/xml",           "application/x-protobuf", "application/x-msgpack",
    "application/msgpack", "application/x-yaml", "application/yaml",       "application/toml",
};

// Host answer elements: XML name and where the value goes.
struct TextElement {
  std::string_view name;
  std::string ZDocRoot::*member;
};
struct IntElement {
  std::string_view name;
  std::int64_t ZDocRoot::*member;
};

const TextElement TEXT_ELEMENTS[] = {
    {"is_booting", &ZDocRoot::IsBooting},
    {"mediaReady", &ZDocRoot::MediaReady},
    {"ztoken", &ZDocRoot::Ztoken},
    {"emergency_try_count", &ZDocRoot::EmergencyTryCount},
    {"emergency_try_limit", &ZDocRoot::EmergencyTryLimit},
    {"security_question_text", &ZDocRoot::SecurityQuestionText},
    {"authSid", &ZDocRoot::AuthSid},
    {"pw_status", &ZDocRoot::PwStatus},
    {"isAdmin", &ZDocRoot::IsAdmin},
    {"username", &ZDocRoot::Username},
    {"groupname", &ZDocRoot::Groupname},
    {"fwNotice", &ZDocRoot::FwNotice},
    {"showVersion", &ZDocRoot::ShowVersion},
};
const IntElement INT_ELEMENTS[] = {
    {"authPassed", &ZDocRoot::AuthPassed},
    {"need_2sv", &ZDocRoot::Need2sv},
    {"lost_phone", &ZDocRoot::LostPhone},
    {"security_question_no", &ZDocRoot::SecurityQuestionNo},
};

// Elements of the host answer whose values stay out of the logs.
constexpr std::string_view SECRET_ELEMENTS[] = {"ztoken", "authSid"};

// The media type as the binder chooses by it: up to the first blank or ";",
// in lower case (media type names ignore letter case).
std::string binderType(std::string_view contentType) {
  return frame::ToLower(contentType.substr(0, contentType.find_first_of(" ;")));
}

// The character data directly inside an element, character data sections
// included.
std::string directText(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

// Decimal int64 with an optional sign; surrounding white space is ignored
// and nothing at all means 0.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = frame::Trim(text, frame::WHITE_SPACE);
  if (text.empty()) return 0;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Where the markup construct that starts with "<" at `lt` ends (just past
// its ">"), or npos when the text ends first. Quoted attribute values may
// hold ">"; sections and comments end only with their own terminators.
std::size_t markupEnd(std::string_view xml, std::size_t lt) {
  auto past = [&](std::string_view opening, std::string_view terminator) {
    std::size_t at = xml.find(terminator, lt + opening.size());
    return at == std::string_view::npos ? at : at + terminator.size();
  };
  if (xml.substr(lt, 9) == "<![CDATA[") return past("<![CDATA[", "]]>");
  if (xml.substr(lt, 4) == "<!--") return past("<!--", "-->");
  if (xml.substr(lt, 2) == "<?") return past("<?", "?>");
  char quote = 0;
  for (std::size_t i = lt + 1; i < xml.size(); ++i) {
    char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The qualified name of a start or end tag ("x:ztoken" of "</x:ztoken >").
std::string_view tagName(std::string_view tag) {
  tag.remove_prefix(tag.size() > 1 && tag[1] == '/' ? 2 : 1);
  return tag.substr(0, tag.find_first_of(" \t\r\n/>"));
}

bool secretElement(std::string_view qualifiedName) {
  std::string_view local = qualifiedName.substr(qualifiedName.rfind(':') + 1);
  for (auto name : SECRET_ELEMENTS)
    if (frame::EqualFold(local, name)) return true;
  return false;
}

}  // namespace

std::string MaskHostAnswerText(std::string_view xml) {
  std::string out;
  std::string secret;  // qualified name of the secret element being passed over
  int depth = 0;       // its nesting depth; 0 outside
  std::size_t pos = 0;
  while (pos < xml.size()) {
    std::size_t lt = xml.find('<', pos);
    if (depth == 0) out.append(xml.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos));
    if (lt == std::string_view::npos) break;
    std::size_t end = markupEnd(xml, lt);
    if (end == std::string_view::npos) {
      // Inside a secret the rest stays hidden; outside, the "<" is read as
      // text so that markup after it is still looked at.
      if (depth > 0) break;
      out.push_back('<');
      pos = lt + 1;
      continue;
    }
    pos = end;
    std::string_view markup = xml.substr(lt, end - lt);
    const bool element = markup.size() > 2 && markup[1] != '!' && markup[1] != '?';
    const bool endTag = element && markup[1] == '/';
    const bool empty = element && !endTag && markup[markup.size() - 2] == '/';
    if (depth > 0) {
      // Only the element's own end tag, by its exact name, closes it.
      if (element && tagName(markup) == secret) depth += endTag ? -1 : (empty ? 0 : 1);
      if (depth == 0) out.append(markup);
      continue;
    }
    out.append(markup);
    if (element && !endTag && !empty && secretElement(tagName(markup))) {
      secret = std::string(tagName(markup));
      depth = 1;
      out += '*';
    }
  }
  return out;
}

namespace {

std::optional<std::string> cookieValue(const frame::Context& ctx, std::string_view name) {
  auto raw = ctx.Cookie(name);
  if (!raw) return std::nullopt;
  // A value that does not decode reads as empty.
  return frame::QueryUnescape(*raw).value_or(std::string());
}

void bindJson(std::string_view body, LoginData& record) {
  auto end = FirstJsonValue(body);
  if (!end.Ok()) return;
  auto decoded = relay::Decode(body.substr(0, end.value));
  if (!decoded.Ok() || !decoded.value.is_object()) return;
  for (const auto& member : decoded.value.get_object()) {
    if (!member.value().is_string()) continue;
    for (const Field& f : FIELDS)
      if (frame::EqualFold(member.key(), f.json)) record.*f.member = std::string(member.value().get_string());
  }
}

// Form keys are the record's field names; the first value of a key counts,
// the body's before the query's.
void bindForm(const frame::FormValues& body, const frame::FormValues& query, LoginData& record) {
  for (const Field& f : FIELDS) {
    auto named = [&](const auto& pair) { return pair.first == f.form; };
    if (auto it = std::find_if(body.begin(), body.end(), named); it != body.end()) {
      record.*f.member = it->second;
    } else if (auto q = std::find_if(query.begin(), query.end(), named); q != query.end()) {
      record.*f.member = q->second;
    }
  }
}

// A decoded sign-in body, with the form fields when it was a form.
struct BoundBody {
  LoginData record;
  std::optional<frame::FormValues> form;
};

// JSON and multipart bodies by their own rules; every other type is read as
// a URL-encoded form, with the query's pairs where the body has none.
BoundBody decodeBody(const std::string& type, std::string_view contentType, std::string_view body,
                     const frame::FormValues& query) {
  BoundBody out;
  if (type == "application/json") {
    bindJson(body, out.record);
    return out;
  }
  out.form = type == "multipart/form-data" ? frame::ParseBodyForm(contentType, body) : frame::ParseForm(body);
  bindForm(*out.form, query, out.record);
  return out;
}

}  // namespace

frame::Result<ZDocRoot> DecodeHostAnswer(std::string_view xml) {
  using R = frame::Result<ZDocRoot>;
  pugi::xml_document doc;
  auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) return R::Failure(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "ZDocRoot")
    return R::Failure("expected element type <ZDocRoot> but have <" + std::string(root.name()) + ">");

  ZDocRoot answer;
  answer.Version = root.attribute("version").value();
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      answer.Text += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    for (const auto& e : TEXT_ELEMENTS)
      if (name == e.name) answer.*e.member = directText(child);
    for (const auto& e : INT_ELEMENTS) {
      if (name != e.name) continue;
      std::string text = directText(child);
      auto v = parseInteger(text);
      if (!v) return R::Failure("invalid integer \"" + text + "\" in <" + std::string(name) + ">");
      answer.*e.member = *v;
    }
  }
  return R::Success(std::move(answer));
}

std::string HostAnswerForLog(const ZDocRoot& a) {
  auto text = [](const std::string& s) { return json::value(json::string(s)); };
  const relay::Member members[] = {
      {"text", text(a.Text)},
      {"version", text(a.Version)},
      {"is_booting", text(a.IsBooting)},
      {"mediaReady", text(a.MediaReady)},
      {"ztoken", text(MaskSecret(a.Ztoken))},
      {"authPassed", a.AuthPassed},
      {"need_2sv", a.Need2sv},
      {"lost_phone", a.LostPhone},
      {"emergency_try_count", text(a.EmergencyTryCount)},
      {"emergency_try_limit", text(a.EmergencyTryLimit)},
      {"security_question_no", a.SecurityQuestionNo},
      {"security_question_text", text(a.SecurityQuestionText)},
      {"authSid", text(MaskSecret(a.AuthSid))},
      {"pw_status", text(a.PwStatus)},
      {"isAdmin", text(a.IsAdmin)},
      {"username", text(a.Username)},
      {"groupname", text(a.Groupname)},
      {"fwNotice", text(a.FwNotice)},
      {"showVersion", text(a.ShowVersion)},
  };
  std::string out;
  relay::EncodeRecord(out, members);
  return out;
}

std::string LoginDataForLog(const LoginData& record) {
  std::vector<relay::Member> members;
  members.reserve(std::size(FIELDS));
  for (const Field& f : FIELDS) {
    const std::string& v = record.*f.member;
    members.emplace_back(f.json, json::string(f.secret ? MaskSecret(v) : v));
  }
  std::string out;
  relay::EncodeRecord(out, members);
  return out;
}

HostLogin::HostLogin(host::HostPaths paths, ShellRunner runShell, frame::NetClient& client, frame::WorkerPool& pool,
                     frame::Logger& log)
    : paths_(std::move(paths)), runShell_(std::move(runShell)), client_(client), pool_(pool), log_(log) {}

asio::awaitable<frame::Result<User>> HostLogin::authenticate(frame::Context& ctx) const {
  // The session id is the last present of the three cookies, even an empty one.
  std::string sid;
  struct SessionCookie {
    std::string_view cookie;
    std::string_view shown;
  };
  for (auto [cookie, shown] : {SessionCookie{"NAS_SID", "NAS_SID"}, SessionCookie{"HBX_SSID", "HBX_SSID"},
                               SessionCookie{"HBX_SSL_SSID", "hbxSSLSsid"}}) {
    if (auto v = cookieValue(ctx, cookie)) {
      log_.Info("loginVals ", shown, " :", MaskSecret(*v));
      sid = std::move(*v);
    } else {
      log_.Info("loginVals ", shown, " no found !");
    }
  }
  std::string ztoken;
  if (auto v = cookieValue(ctx, "ztoken")) {
    log_.Info("loginVals ztoken :", MaskSecret(*v));
    ztoken = std::move(*v);
  } else {
    log_.Info("loginVals ztoken no found !");
  }
  std::string nasUser;
  if (auto v = cookieValue(ctx, "NAS_USER")) {
    log_.Info("loginVals NAS_USER :", *v);
    nasUser = std::move(*v);
  } else {
    log_.Info("loginVals NAS_USER no found !");
  }

  LoginData record = co_await bindBody(ctx);
  record.Sid = std::move(sid);
  record.ZToken = std::move(ztoken);
  log_.Info("loginVals User: ", nasUser);
  log_.Info("loginVals Pwd: ", MaskSecret(record.Pwd));
  log_.Info("loginVals Username: ", record.Username);
  log_.Info("loginVals Password: ", MaskSecret(record.Password));
  record.User = record.Username;
  record.Pwd = record.Password;

  if (record.Username.empty() && record.AccessToken.empty() && record.ZToken.empty() && record.Sid.empty())
    co_return frame::Result<User>::Failure(std::string(NO_CREDENTIALS));
  record.RemoteIp = ctx.ClientIP();

  ZDocRoot answer = co_await HBXLogin(record);
  log_.Info(HostAnswerForLog(answer));

  if (answer.AuthPassed == 1) {
    // The host knows whose session it accepted: a name in the body cannot
    // take over another user's token entry.
    User user;
    user.UserName = answer.Username.empty() ? record.Username : answer.Username;
    if (!answer.Username.empty() && !record.Username.empty() && record.Username != answer.Username)
      log_.Warning("Login: user name ", record.Username, " of the body ignored, the host signed in ", answer.Username);
    user.ZToken = answer.Ztoken;
    co_return frame::Result<User>::Success(std::move(user));
  }

  LoginResponse refused;
  if (answer.Need2sv == 1) {
    refused.Need2sv = 1;
    refused.SecurityQuestionNo = answer.SecurityQuestionNo;
    refused.SecurityQuestionText = answer.SecurityQuestionText;
  } else if (!answer.EmergencyTryCount.empty()) {
    refused.EmergencyTryCount = answer.EmergencyTryCount;
    refused.EmergencyTryLimit = answer.EmergencyTryLimit;
  }
  std::string failure = EncodeLoginResponse(refused);
  log_.Info(failure);
  log_.Info(HostAnswerForLog(answer));
  co_return frame::Result<User>::Failure(std::move(failure));
}

asio::awaitable<LoginData> HostLogin::bindBody(frame::Context& ctx) const {
  std::string_view contentType = ctx.Header("Content-Type");
  const std::string type = binderType(contentType);
  for (auto other : OTHER_BINDER_TYPES)
    if (type == other) co_return LoginData{};

  std::string body = co_await ctx.ReadBodyAll(MAX_BODY_BYTES + 1);
  if (body.size() > MAX_BODY_BYTES) body.clear();
  const bool withQuery = type != "application/json" && type != "multipart/form-data";
  const frame::FormValues query = withQuery ? ctx.QueryValues() : frame::FormValues{};

  // Decoding takes CPU time in proportion to the body (up to a second near
  // MAX_BODY_BYTES), so it runs on the pool and never holds an I/O thread.
  auto bound = co_await frame::RunBlocking(pool_, [&] { return decodeBody(type, contentType, body, query); });
  if (!bound.Ok()) {
    log_.Error("[Login] Failed to bind the sign-in body : ", *bound.error);
    co_return LoginData{};
  }
  if (bound.value.form) ctx.PostForm() = std::move(bound.value.form);
  co_return std::move(bound.value.record);
}

asio::awaitable<ZDocRoot> HostLogin::HBXLogin(LoginData record) const {
  if (!record.ZToken.empty()) {
    record.RemMe = "1";
  } else if (!record.Pwd.empty()) {
    record.RemMe = "1";
    record.ForceToCheck2Sv = "1";
    record.ServiceKey = "1";
  }
  log_.Info(LoginDataForLog(record));

  ZDocRoot answer = co_await request(LOGIN_RESOURCE, record);
  log_.Info(HostAnswerForLog(answer));

  // A lost phone: ask once more for the security question.
  if (answer.Need2sv == 1 && answer.LostPhone == 2) {
    record.GetQuestion = "1";
    record.RemMe.clear();
    ZDocRoot second = co_await request(LOGIN_RESOURCE, record);
    log_.Info(HostAnswerForLog(second));
    answer.SecurityQuestionNo = second.SecurityQuestionNo;
    if (second.SecurityQuestionNo == 4) answer.SecurityQuestionText = second.SecurityQuestionText;
  }
  co_return answer;
}

asio::awaitable<ZDocRoot> HostLogin::request(std::string_view resource, const LoginData& record) const {
  std::string scheme = "https";
  std::string port;
  if (co_await getHbxSSL() == "0") {
    scheme = "http";
    port = co_await getNonSSLPort();
  } else {
    port = co_await getSSLPort();
  }
  std::string url = scheme + "://127.0.0.1:" + port + "/" + std::string(resource) + "?";
  log_.Info("logindata : ", LoginDataForLog(record));
  log_.Info("cgi : ", frame::MaskUri(url));

  frame::FormValues form;
  if (!record.Sid.empty()) form.emplace_back("sid", record.Sid);
  if (!record.ZToken.empty()) {
    form.emplace_back("ztoken", record.ZToken);
    form.emplace_back("user", record.User);
    form.emplace_back("remme", record.RemMe);
  } else {
    form.emplace_back("user", record.User);
    form.emplace_back("pwd", record.Pwd);
    form.emplace_back("remme", record.RemMe);
    if (record.GetQuestion == "1") form.emplace_back("get_question", "1");
    const std::pair<std::string_view, const std::string*> optional[] = {
        {"serviceKey", &record.ServiceKey},
        {"force_to_check_2sv", &record.ForceToCheck2Sv},
        {"remote_ip", &record.RemoteIp},
        {"security_code", &record.SecurityCode},
        {"security_answer", &record.SecurityAnswer},
    };
    for (auto [key, value] : optional)
      if (!value->empty()) form.emplace_back(std::string(key), *value);
  }
  std::string body = frame::EncodeForm(form);
  log_.Info("body : ", frame::MaskQuery(body));

  frame::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(body);
  auto sent = co_await client_.Do(std::move(req));
  if (!sent.Ok()) {
    log_.Error(EXCHANGE_FAILED, *sent.error);
    co_return ZDocRoot{};
  }
  // Whatever the status, the body is the answer; a cut-short body is still read.
  const std::string& answerText = sent.value.body;
  if (sent.value.bodyTruncated) log_.Error(EXCHANGE_FAILED, "unexpected EOF while reading the answer");
  log_.Info("HBX authLogin.cgi response:  ", MaskHostAnswerText(answerText));

  auto decoded = DecodeHostAnswer(answerText);
  if (!decoded.Ok()) {
    log_.Error("[Login] Failed to decode the authLogin.cgi XML answer : ", *decoded.error);
    co_return ZDocRoot{};
  }
  co_return std::move(decoded.value);
}

asio::awaitable<std::string> HostLogin::getcfg(std::string_view section, std::string_view key,
                                               std::string_view fallback) const {
  std::string cmd =
      paths_.getcfg + " " + std::string(section) + " '" + std::string(key) + "' -f  " + paths_.sysbaseConf;
  auto [output, ok] = co_await runShell_(std::move(cmd));
  if (!ok || output.empty()) co_return std::string(fallback);
  co_return std::string(frame::Trim(output, frame::WHITE_SPACE));
}

asio::awaitable<std::string> HostLogin::getHbxSSL() const { return getcfg("System", "Force SSL", "0"); }
asio::awaitable<std::string> HostLogin::getNonSSLPort() const { return getcfg("System", "Web Access Port", "8080"); }
asio::awaitable<std::string> HostLogin::getSSLPort() const { return getcfg("Stunnel", "Port", "443"); }

}  // namespace auth
