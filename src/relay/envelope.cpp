/*
 * Appends answer envelopes and member lists to a string as JSON text, with no tree built for the
 * outer object. Every envelope starts with appendHead, which leaves the object open; the paginated
 * one then adds its counts, and appendTail or EncodeWithRecord closes it. Records and tables share
 * encodeMembers and differ only in the order of the sequence they hand it.
 */
#include "relay/envelope.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "frame/core/json_text.h"
#include "relay/json_codec.h"

namespace relay {
namespace {

void appendKey(std::string& out, std::string_view key) {
  frame::AppendJsonString(out, key);
  out.push_back(':');
}

void appendInt(std::string& out, std::string_view key, std::int64_t v) {
  appendKey(out, key);
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and res.ec needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Ends without a comma: whatever follows brings its own, and must also write the closing brace.
void appendHead(std::string& out, std::int64_t code, std::string_view message) {
  out.push_back('{');
  appendInt(out, "error_code", code);
  out.push_back(',');
  appendKey(out, "error_message");
  frame::AppendJsonString(out, message);
}

void appendTail(std::string& out, const std::optional<boost::json::value>& result) {
  if (result) {
    out.push_back(',');
    appendKey(out, "result");
    relay::Encode(out, *result);
  }
  out.push_back('}');
}

// The two overloads let one loop serve spans of members and vectors of pointers.
const Member& deref(const Member& m) { return m; }
const Member& deref(const Member* m) { return *m; }

template <class Members>
void encodeMembers(std::string& out, const Members& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& entry : members) {
    const Member& m = deref(entry);
    if (!first) out.push_back(',');
    first = false;
    appendKey(out, m.first);
    relay::Encode(out, m.second);
  }
  out.push_back('}');
}

}  // namespace

void ZResponse::Encode(std::string& out) const {
  appendHead(out, ErrorCode, ErrorMessage);
  appendTail(out, Result);
}

std::string ZResponse::Encode() const {
  std::string out;
  Encode(out);
  return out;
}

std::string ZResponse::EncodeWithRecord(std::string_view record) const {
  std::string out;
  appendHead(out, ErrorCode, ErrorMessage);
  out += ",\"result\":";
  // Copied unescaped and unchecked, so record must be one complete JSON value.
  out += record;
  out.push_back('}');
  return out;
}

void ZResponseWithPagination::Encode(std::string& out) const {
  appendHead(out, ErrorCode, ErrorMessage);
  out.push_back(',');
  appendInt(out, "total", Total);
  out.push_back(',');
  appendInt(out, "page", Page);
  out.push_back(',');
  appendInt(out, "limit", Limit);
  appendTail(out, Result);
}

std::string ZResponseWithPagination::Encode() const {
  std::string out;
  Encode(out);
  return out;
}

void EncodeRecord(std::string& out, std::span<const Member> members) { encodeMembers(out, members); }

std::string EncodeRecord(std::initializer_list<Member> members) {
  std::string out;
  EncodeRecord(out, std::span<const Member>(members.begin(), members.size()));
  return out;
}

void EncodeTable(std::string& out, std::span<const Member> members) {
  // Pointers are sorted instead of members, so no JSON value is copied and the caller's span keeps
  // its order.
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  // Keys b, a, B come out as B, a, b; equal keys are all written, in their given order.
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  encodeMembers(out, order);
}

std::string EncodeTable(std::initializer_list<Member> members) {
  std::string out;
  EncodeTable(out, std::span<const Member>(members.begin(), members.size()));
  return out;
}

}  // namespace relay
