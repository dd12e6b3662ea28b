// Percent-decoding of paths and query components, and query escaping.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/core/url_text.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

// The reference for what the decoders must accept, written without them: each '%' needs two hex
// digits after it.
bool wellEscaped(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test guards the two reads after it: in "a%4" the '%' has only two characters
    // left, itself included, and the text is refused before s[i + 2] is touched.
    if (s.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    // Steps over the digits so that they are not looked at again; "%2525" is one escape, "%25",
    // followed by the plain text "25".
    i += 2;
  }
  return true;
}

// Escapes even bytes that need none, so 'A' (0x41) becomes "%41" and the decoder meets each byte
// value only in escaped form.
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

// Cleaning by the book: segments on a stack, ".." popping one, "." and
// empty ones dropped.
std::string cleanBySegments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // With <= the empty piece after a trailing slash is handled too; then i becomes size + 1 and the
  // loop ends. For "/a/../b//." the stack goes a, empty, b, and the result is "/b".
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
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
    // Only '+' sets the two decoders apart. The swap is made on decoded text, where a '+' that
    // came from "%2B" looks like a literal one although a query keeps it; inputs with that escape
    // are therefore left out of the comparison.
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

  // The static roots open what this gives: it must never climb out.
  std::string clean = frame::CleanRootedPath(s);
  Expect(clean == cleanBySegments(s), "a path cleans as segment by segment", s);
  // Cleaning twice must change nothing, or a path could still hold something to resolve after its
  // first pass.
  Expect(frame::CleanRootedPath(clean) == clean, "a clean path stays as it is", s);
  return 0;
}
