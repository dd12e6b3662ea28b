/*
 * Records requests and the WebSocket messages that follow them, and renders them as JSON. A
 * session calls Add once per logged request and passes the returned id to AddWsMessage for later
 * messages. One mutex guards the entries, as sessions on several threads share the log.
 */
#include "request_log.h"

#include "base64.h"
#include "utf8.h"

namespace routersim {

namespace json = boost::json;

std::uint64_t RequestLog::Add(RequestRecord record) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  entries_.emplace(id, Entry{std::move(record), {}});
  return id;
}

void RequestLog::AddWsMessage(std::uint64_t id, WsMessage message) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.wsMessages.push_back(std::move(message));
}

// nextId_ is left alone, so a connection that is still open cannot add its messages to a newer
// record under a reused id.
void RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

json::array RequestLog::ToJson() const {
  std::lock_guard lock(mutex_);
  json::array out;
  // The map is ordered by id, which gives the order of the Add calls.
  for (const auto& [id, entry] : entries_) {
    const RequestRecord& r = entry.record;
    json::object item{{"id", id},
                      {"method", r.method},
                      {"target", r.target},
                      {"headers", r.headers},
                      {"bodyLength", r.bodyLength},
                      {"bodySha256", r.bodySha256},
                      {"chunked", r.chunked},
                      {"websocket", r.websocket}};
    // A missing body means that it was not kept, while an empty one is still listed. "hi" gives
    // bodyBase64 "aGk=" and body "hi".
    if (r.body) {
      item["bodyBase64"] = Base64Encode(*r.body);
      // The plain text too when it can travel in JSON, which spares tests a decode step.
      if (IsValidUtf8(*r.body)) item["body"] = *r.body;
    }
    json::array messages;
    for (const auto& m : entry.wsMessages) {
      // Readable text becomes a plain string; the object forms mark binary messages and text that
      // is not valid UTF-8, both in base64.
      if (m.binary)
        messages.push_back(json::object{{"binary", Base64Encode(m.data)}});
      else if (IsValidUtf8(m.data))
        messages.push_back(json::string(m.data));
      else
        messages.push_back(json::object{{"text", Base64Encode(m.data)}});
    }
    item["wsMessages"] = std::move(messages);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace routersim
