/*
 * Finds a value by walking the raw JSON text, one container per step of the path, and converts
 * only the span it ends on. TextAt checks the whole body first, because child and textForm rely on
 * well-formed text and do not check it again.
 */
#include "host/json_path.h"

#include <charconv>
#include <cstdlib>

#include "relay/json_codec.h"
#include "relay/json_scan.h"

namespace host {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool isIndex(std::string_view step) {
  if (step.empty()) return false;
  for (char c : step) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The span of the value that step selects inside the container at t[pos],
// or nullopt. The text is known to be well-formed.
std::optional<relay::JsonChild> child(std::string_view t, std::size_t pos, std::string_view step) {
  const bool array = t[pos] == '[';
  if (!array && t[pos] != '{') return std::nullopt;
  std::size_t wanted = 0;
  if (array) {
    if (!isIndex(step)) return std::nullopt;
    auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), wanted);
    if (ec != std::errc{}) return std::nullopt;
  }
  relay::ChildWalk walk(t, pos);
  // Array elements are matched by position, members by name; with duplicate names the first one
  // the walk yields wins.
  for (std::size_t index = 0; auto c = walk.Next(); ++index)
    if (array ? index == wanted : relay::NameIs(c->key, step)) return c;
  return std::nullopt;
}

bool isPlainInteger(std::string_view raw) {
  std::size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

std::string numberText(std::string_view raw) {
  // Skips the conversion to double, which would alter large integers such as 9007199254740993.
  if (isPlainInteger(raw)) return std::string(raw);
  double d = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec != std::errc{}) {
    // Out of range: strtod gives zero or a subnormal on underflow, infinity on
    // overflow.
    std::string copy(raw);
    d = std::strtod(copy.c_str(), nullptr);
  }
  std::string out;
  relay::AppendPlainDecimal(out, d);
  return out;
}

std::string textForm(std::string_view raw) {
  switch (raw[0]) {
    case '"': return relay::Unquote(raw);
    case 'n': return {};
    case 't': return "true";
    case 'f': return "false";
    case '{':
    case '[': return std::string(raw);
    default: return numberText(raw);
  }
}

}  // namespace

bool IsValidJson(std::string_view text) { return relay::IsWellFormed(text); }

std::optional<std::string> TextAt(std::string_view body, std::string_view dottedPath) {
  if (dottedPath.empty() || !IsValidJson(body)) return std::nullopt;
  std::optional<relay::JsonChild> at;
  std::size_t pos = relay::SkipSpace(body, 0);
  for (;;) {
    // For "result.hostname" dot is 6: the first round selects "result" and moves pos to its value.
    // The second finds no dot, takes "hostname" whole and ends the loop. A member whose name
    // contains a dot cannot be reached.
    std::size_t dot = dottedPath.find('.');
    at = child(body, pos, dottedPath.substr(0, dot));
    if (!at) return std::nullopt;
    if (dot == NPOS) break;
    pos = at->begin;
    dottedPath.remove_prefix(dot + 1);
  }
  return textForm(body.substr(at->begin, at->end - at->begin));
}

}  // namespace host
