#include "relay/json_flag.h"

#include "relay/json_scan.h"

namespace relay {
namespace {

constexpr std::string_view FLAG_OBJECT = R"({"isHUBAPP":true})";

// The first member named name of the object at t[open], or nullopt with
// close set to the offset of the object's closing brace.
std::optional<JsonChild> findMember(std::string_view t, std::size_t open, std::string_view name, std::size_t& close) {
  ChildWalk walk(t, open);
  while (auto member = walk.Next())
    if (NameIs(member->key, name)) return member;
  close = walk.Close();
  return std::nullopt;
}

// The text with member inserted before the closing brace at close.
std::string insertMember(std::string_view t, std::size_t open, std::size_t close, std::string_view member) {
  bool empty = SkipSpace(t, open + 1) == close;
  std::string out;
  out.reserve(t.size() + member.size() + 1);
  out.append(t.substr(0, close));
  if (!empty) out.push_back(',');
  out.append(member);
  out.append(t.substr(close));
  return out;
}

std::string replaceSpan(std::string_view t, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out;
  out.reserve(t.size() + with.size());
  out.append(t.substr(0, begin));
  out.append(with);
  out.append(t.substr(end));
  return out;
}

// Sets isHUBAPP in the result object that starts at t[open].
std::string setInResultObject(std::string_view t, std::size_t open) {
  std::size_t close = 0;
  if (auto flag = findMember(t, open, "isHUBAPP", close)) return replaceSpan(t, flag->begin, flag->end, "true");
  return insertMember(t, open, close, R"("isHUBAPP":true)");
}

}  // namespace

frame::Result<std::string> SetFlag(std::string_view body) {
  using R = frame::Result<std::string>;
  if (!IsWellFormed(body)) return R::Failure("SetFlag: invalid json");
  std::size_t top = SkipSpace(body, 0);
  if (body[top] == '[') return R::Failure("SetFlag: cannot set result.isHUBAPP in an array");
  if (body[top] != '{') return R::Success(R"({"result":{"isHUBAPP":true}})");

  std::size_t close = 0;
  auto result = findMember(body, top, "result", close);
  if (!result) return R::Success(insertMember(body, top, close, R"("result":{"isHUBAPP":true})"));
  switch (body[result->begin]) {
    case '[': return R::Failure("SetFlag: cannot set isHUBAPP in the array result");
    case '{': return R::Success(setInResultObject(body, result->begin));
    default: return R::Success(replaceSpan(body, result->begin, result->end, FLAG_OBJECT));
  }
}

}  // namespace relay
