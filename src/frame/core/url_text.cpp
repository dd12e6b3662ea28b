/*
 * Converts between raw bytes and their URL forms, for query components, paths and whole forms.
 * Both decoders run one shared loop and differ only in how it treats "+"; the form functions build
 * on the query escaping and decoding. Escaping goes byte by byte, so a multi-byte UTF-8 character
 * becomes several %XX groups. CleanRootedPath decodes nothing: to it "%2e%2e" is an ordinary
 * segment, so decoding has to come first.
 */
#include "frame/core/url_text.h"

#include <algorithm>
#include <cctype>

namespace frame {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" fails as 0 + 2 >= 2, while "%41" has size 3 and goes
      // on.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because isalnum must not get a negative value and c >> 4 has to stay within HEX.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (;;) {
    auto slash = path.find('/');
    out += PathSegmentEscape(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

FormValues ParseForm(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // The missing "=" needs its own case: npos + 1 wraps to 0, which would make the name its own
    // value.
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes leaves the caller's values untouched, and a stable sort keeps equal names in
  // their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a].first < values[b].first; });
  std::string out;
  for (std::size_t i : order) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(values[i].first);
    out.push_back('=');
    out += QueryEscape(values[i].second);
  }
  return out;
}

std::string CleanRootedPath(std::string_view path) {
  // One pass into a string sized once: the static roots clean every request path.
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // Each kept segment was written as "/" plus its text, so cutting at the last "/" removes
      // exactly one. For "a/../../b" out goes "/a", "", "" and then "/b".
      auto last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (!seg.empty() && seg != ".") {
      out += '/';
      out += seg;
    }
    // At the last segment slash equals the size, so i passes it and the loop ends.
    i = slash + 1;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace frame
