/*
 * Turns the JSON description of a scripted answer into a Script and decides which requests a
 * script fits. ParseScript checks the members in turn and stops at the first bad one with an error
 * text; otherwise it returns the finished script. The small readers above it leave their output
 * untouched when a member is absent, so the defaults in Script, Reply and WsScript stay in force.
 * parseWs does the same work for the nested ws object.
 */
#include "script.h"

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include "base64.h"

namespace routersim {

namespace json = boost::json;

namespace {

// Reads a whole non-negative number; false when the member is not one.
bool readCount(const json::object& obj, std::string_view key, std::optional<std::uint64_t>& out) {
  auto it = obj.find(key);
  // Absent and null both count as success and leave out empty, so callers check the optional to
  // see whether a number was given.
  if (it == obj.end() || it->value().is_null()) return true;
  const json::value& v = it->value();
  // Boost.JSON stores 200 as a signed integer, uses the unsigned kind for values beyond that range
  // and keeps 3.0 as a double, so all three are accepted. 2.5 comes back from the cast as 2 and is
  // refused, as is -1.
  if (v.is_uint64())
    out = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0)
    out = static_cast<std::uint64_t>(v.get_int64());
  else if (v.is_double() && v.get_double() >= 0 &&
           v.get_double() == static_cast<double>(static_cast<std::uint64_t>(v.get_double())))
    out = static_cast<std::uint64_t>(v.get_double());
  else
    return false;
  return true;
}

bool readBool(const json::object& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

// Gives null both for a missing member and for one of another type; callers that must tell these
// apart ask contains first. The pointer refers into obj and lasts only as long as obj does.
const json::string* findString(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

// Answers an error text, or an empty string on success. After an error ws may be partly filled,
// and ParseScript discards it.
std::string parseWs(const json::value& value, WsScript& ws) {
  if (!value.is_object()) return "ws must be an object";
  const auto& obj = value.get_object();
  if (auto it = obj.find("messages"); it != obj.end()) {
    if (!it->value().is_array()) return "ws.messages must be an array of strings";
    for (const auto& m : it->value().get_array()) {
      if (!m.is_string()) return "ws.messages must be an array of strings";
      ws.messages.emplace_back(m.get_string());
    }
  }
  // Must be read before the messages can be decoded, as it decides whether they are base64.
  if (!readBool(obj, "binary", ws.binary)) return "ws.binary must be a boolean";
  // Binary messages are given in base64, since JSON strings cannot hold any bytes.
  if (ws.binary) {
    for (auto& m : ws.messages) {
      auto decoded = Base64Decode(m);
      if (!decoded) return "ws.messages must be base64 when ws.binary is true";
      m = std::move(*decoded);
    }
  }
  std::optional<std::uint64_t> interval, code, after;
  if (!readCount(obj, "intervalMs", interval)) return "ws.intervalMs must be a whole number";
  if (!readCount(obj, "closeCode", code) || (code && (*code < 1000 || *code > 4999)))
    return "ws.closeCode must be from 1000 to 4999";
  if (!readCount(obj, "closeAfter", after)) return "ws.closeAfter must be a whole number";
  // Assigned only when given, so the defaults of WsScript hold otherwise.
  if (interval) ws.interval = std::chrono::milliseconds(*interval);
  if (code) ws.closeCode = static_cast<std::uint16_t>(*code);
  if (after) ws.closeAfter = static_cast<std::size_t>(*after);
  return {};
}

}  // namespace

bool Script::Matches(std::string_view requestMethod, std::string_view requestTarget, bool upgrade) const {
  // A script with a ws part takes upgrades only, while one without it can also match an upgrade
  // and answer it with plain HTTP.
  if (ws && !upgrade) return false;
  if (method && *method != requestMethod) return false;
  // The target is compared as sent, query included, so the path "/a" does not match "/a?x=1". A
  // prefix is plain text, not a path segment: "/api" also matches "/apix".
  return prefix ? requestTarget.starts_with(target) : requestTarget == target;
}

ScriptParse ParseScript(const json::value& value) {
  auto fail = [](std::string text) { return ScriptParse{std::nullopt, std::move(text)}; };
  if (!value.is_object()) return fail("a script must be a JSON object");
  const auto& obj = value.get_object();
  Script s;

  // Without a method the script fits requests of any method; a member that is present but not a
  // string is an error, not a wildcard.
  if (obj.contains("method")) {
    auto m = findString(obj, "method");
    if (!m || m->empty()) return fail("method must be a non-empty string");
    s.method = std::string(*m);
  }
  auto path = findString(obj, "path");
  auto prefix = findString(obj, "prefix");
  // Equal results mean that both were given or neither was. A member that is not a string counts
  // as not given here.
  if ((path != nullptr) == (prefix != nullptr)) return fail("give exactly one of path and prefix, as a string");
  s.target = std::string(path ? *path : *prefix);
  s.prefix = prefix != nullptr;

  std::optional<std::uint64_t> status, size, delay, times, truncate;
  if (!readCount(obj, "status", status) || (status && (*status < 100 || *status > 999)))
    return fail("status must be from 100 to 999");
  if (!readCount(obj, "bodySize", size)) return fail("bodySize must be a whole number");
  if (!readCount(obj, "delayMs", delay)) return fail("delayMs must be a whole number");
  if (!readCount(obj, "times", times)) return fail("times must be a whole number");
  if (!readCount(obj, "truncateAt", truncate)) return fail("truncateAt must be a whole number");
  // close ends up as Reply::drop, which makes the session hang up without writing an answer.
  if (!readBool(obj, "close", s.reply.drop)) return fail("close must be a boolean");
  if (status) s.reply.status = static_cast<unsigned>(*status);
  if (delay) s.reply.delay = std::chrono::milliseconds(*delay);
  if (times) s.times = *times;
  s.reply.truncateAt = truncate;

  std::string body;
  bool binaryBody = false;
  // Checked by presence, so even a null in one of them conflicts with the other.
  if (obj.contains("body") && obj.contains("bodyBase64")) return fail("give at most one of body and bodyBase64");
  if (obj.contains("body")) {
    auto b = findString(obj, "body");
    // A JSON value other than a string is sent as its JSON text.
    body = b ? std::string(*b) : json::serialize(obj.at("body"));
  } else if (obj.contains("bodyBase64")) {
    auto b = findString(obj, "bodyBase64");
    auto decoded = b ? Base64Decode(*b) : std::nullopt;
    if (!decoded) return fail("bodyBase64 must be a base64 string");
    body = std::move(*decoded);
    binaryBody = true;
  }
  // Depends on bodySize being present, not on its value, so a size of 0 also takes the generated
  // path.
  bool generated = size.has_value();
  s.reply.body = generated ? BodySource::Repeated(std::move(body), *size) : BodySource::Text(std::move(body));

  bool hasContentType = false;
  if (auto it = obj.find("headers"); it != obj.end()) {
    if (!it->value().is_object()) return fail("headers must be an object of strings");
    for (const auto& [name, v] : it->value().get_object()) {
      // An array sends the header once per entry.
      std::vector<const json::value*> values;
      if (v.is_array())
        for (const auto& e : v.get_array()) values.push_back(&e);
      else
        values.push_back(&v);
      for (const auto* e : values) {
        if (!e->is_string()) return fail("headers must be an object of strings");
        s.reply.headers.emplace_back(std::string(name), std::string(e->get_string()));
      }
      // Set by the name alone: an empty array adds no header, yet under content-type it still
      // keeps the default below from being added.
      hasContentType = hasContentType || boost::beast::iequals(name, "content-type");
    }
  }
  // The default applies only to a non-empty body, so s.reply.body has to be set before this point.
  // Decoded base64 and generated bodies are labelled as raw bytes, the rest as JSON, including a
  // body given as a plain string.
  if (!hasContentType && s.reply.body.Size() > 0)
    s.reply.headers.emplace_back(
        "Content-Type", binaryBody || generated ? "application/octet-stream" : "application/json; charset=utf-8");

  // Unlike the counts and flags, a null here is an error, because parseWs insists on an object.
  if (auto it = obj.find("ws"); it != obj.end()) {
    WsScript ws;
    if (auto error = parseWs(it->value(), ws); !error.empty()) return fail(std::move(error));
    s.ws = std::move(ws);
  }
  return {std::move(s), {}};
}

}  // namespace routersim
