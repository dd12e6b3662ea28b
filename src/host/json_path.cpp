#include "host/json_path.h"

#include <charconv>
#include <cstdlib>

#include "relay/json_codec.h"

namespace host {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;

std::size_t skipWs(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The content of a string token (quotes included), escapes resolved.
std::string unquote(std::string_view token) {
  if (token.find('\\') == NPOS) return std::string(token.substr(1, token.size() - 2));
  auto decoded = relay::Decode(token);
  if (!decoded.Ok() || !decoded.value.is_string()) return {};
  const auto& s = decoded.value.get_string();
  return std::string(s.data(), s.size());
}

bool isIndex(std::string_view step) {
  if (step.empty()) return false;
  for (char c : step) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Start of the value that step selects inside the container at t[pos], or
// NPOS. The text is known to be well-formed.
std::size_t child(std::string_view t, std::size_t pos, std::string_view step) {
  const char open = t[pos];
  if (open != '{' && open != '[') return NPOS;
  const char close = open == '{' ? '}' : ']';
  std::size_t wanted = 0;
  if (open == '[') {
    if (!isIndex(step)) return NPOS;
    auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), wanted);
    if (ec != std::errc{}) return NPOS;
  }
  std::size_t i = skipWs(t, pos + 1);
  for (std::size_t index = 0; t[i] != close; ++index) {
    bool match = false;
    if (open == '{') {
      std::size_t keyEnd = relay::ValueEnd(t, i);
      match = unquote(t.substr(i, keyEnd - i)) == step;
      i = skipWs(t, skipWs(t, keyEnd) + 1);  // past the colon
    } else {
      match = index == wanted;
    }
    if (match) return i;
    i = skipWs(t, relay::ValueEnd(t, i));
    if (t[i] == ',') i = skipWs(t, i + 1);
  }
  return NPOS;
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

std::string textForm(std::string_view t, std::size_t begin) {
  std::size_t end = relay::ValueEnd(t, begin);
  std::string_view raw = t.substr(begin, end - begin);
  switch (raw[0]) {
    case '"': return unquote(raw);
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
  std::size_t pos = skipWs(body, 0);
  for (;;) {
    std::size_t dot = dottedPath.find('.');
    pos = child(body, pos, dottedPath.substr(0, dot));
    if (pos == NPOS) return std::nullopt;
    if (dot == NPOS) break;
    dottedPath.remove_prefix(dot + 1);
  }
  return textForm(body, pos);
}

}  // namespace host
