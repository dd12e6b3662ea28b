/*
 * Answers the requests that steer the simulator. HandleControl reduces the target to the word
 * after the prefix, then compares word and method in turn until one pair fits. Changes go to the
 * scripts, log and device held in the shared SimContext, and every answer is JSON, with errors as
 * an object holding "error".
 */
#include "control_api.h"

#include <boost/json.hpp>

#include "target.h"

namespace routersim {

namespace json = boost::json;

namespace {

Reply jsonReply(unsigned status, const json::value& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = BodySource::Text(json::serialize(body));
  return r;
}

Reply errorReply(unsigned status, std::string message) {
  return jsonReply(status, json::object{{"error", std::move(message)}});
}

// Sets error only when it returns nothing.
std::optional<json::value> parseBody(const Incoming& request, std::string& error) {
  // Checked first, since a cut-off body would otherwise be reported as broken JSON.
  if (!request.bodyComplete) {
    error = "body too large";
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value v = json::parse(request.body, ec);
  if (ec) {
    error = "body is not JSON: " + ec.message();
    return std::nullopt;
  }
  return v;
}

}  // namespace

bool IsControlTarget(std::string_view target) { return target.starts_with(CONTROL_PREFIX); }

Reply HandleControl(const Incoming& request, SimContext& context) {
  // Expects a target that IsControlTarget accepted: the prefix is cut off by length without a
  // comparison, and substr throws if the path is shorter. "/__sim/script" becomes "script".
  std::string_view what = Split(request.target).path.substr(CONTROL_PREFIX.size());
  const std::string& method = request.method;
  std::string error;

  if (what == "script" && method == "POST") {
    auto body = parseBody(request, error);
    if (!body) return errorReply(400, error);
    ScriptParse parsed = ParseScript(*body);
    // A script that does not parse is refused before Add, so the stored scripts stay as they were.
    if (!parsed.script) return errorReply(400, parsed.error);
    return jsonReply(200, json::object{{"id", context.scripts.Add(std::move(*parsed.script))}});
  }
  if (what == "scripts" && method == "GET") return jsonReply(200, context.scripts.ToJson());
  if (what == "scripts" && method == "DELETE") {
    context.scripts.Clear();
    return jsonReply(200, json::object{{"ok", true}});
  }
  if (what == "requests" && method == "GET") return jsonReply(200, context.log.ToJson());
  if (what == "requests" && method == "DELETE") {
    context.log.Clear();
    return jsonReply(200, json::object{{"ok", true}});
  }
  // Clears everything the other branches can change, so a test can start afresh with one call.
  if (what == "reset" && method == "POST") {
    context.scripts.Clear();
    context.log.Clear();
    context.device.Reset();
    return jsonReply(200, json::object{{"ok", true}});
  }
  if (what == "state" && method == "GET") return jsonReply(200, DeviceState::ToJson(context.device.Get()));
  if (what == "state" && (method == "POST" || method == "PATCH")) {
    auto body = parseBody(request, error);
    if (!body) return errorReply(400, error);
    if (!body->is_object()) return errorReply(400, "state must be a JSON object");
    // Apply reports a problem as text; empty means success. The state is then read again, so the
    // caller sees the result and not an echo of its own body.
    if (auto problem = context.device.Apply(body->get_object()); !problem.empty()) return errorReply(400, problem);
    return jsonReply(200, DeviceState::ToJson(context.device.Get()));
  }
  // A known word with the wrong method also ends here, so PUT on "script" gets 404.
  return errorReply(404, "unknown control request " + method + " " + std::string(what));
}

}  // namespace routersim
