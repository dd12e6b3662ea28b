// Percent-decoding of paths and query components, and query escaping.

#include <cctype>
#include <cstdint>
#include <string>

#include "frame/url_text.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

bool wellEscaped(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

std::string escapeAll(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s = fuzzcheck::View(data, size);

  auto path = frame::PathUnescape(s);
  auto query = frame::QueryUnescape(s);
  Expect(path.has_value() == wellEscaped(s), "a path decodes exactly when every % starts an escape", s);
  Expect(query.has_value() == path.has_value(), "path and query decoding refuse the same texts", s);
  if (path) {
    Expect(path->size() <= s.size(), "decoding never lengthens", s);
    if (s.find('%') == std::string_view::npos) Expect(*path == s, "text without escapes stays as it is", s);
    std::string spaced = *path;
    for (char& c : spaced)
      if (c == '+') c = ' ';
    if (s.find("%2B") == std::string_view::npos && s.find("%2b") == std::string_view::npos)
      Expect(*query == spaced, "a query decodes like a path but for +", s);
  }

  Expect(frame::PathUnescape(escapeAll(s)) == std::string(s), "every byte escaped decodes back", s);
  std::string escaped = frame::QueryEscape(s);
  for (unsigned char c : escaped)
    Expect(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%',
           "QueryEscape writes only unreserved characters, + and escapes", escaped);
  Expect(frame::QueryUnescape(escaped) == std::string(s), "QueryUnescape undoes QueryEscape", s);
  return 0;
}
