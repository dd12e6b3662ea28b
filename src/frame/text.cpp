/*
 * Trims, lowercases and compares text by ASCII rules alone, whatever the locale, so the bytes of
 * UTF-8 sequences are not altered.
 */
#include "frame/text.h"

namespace frame {
namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into s and lives no longer than its storage.
std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

// Without a ';' find returns npos and substr keeps everything. "Text/HTML;charset=utf-8" becomes
// "text/html".
std::string MediaType(std::string_view contentType) { return ToLower(Trim(contentType.substr(0, contentType.find(';')))); }

}  // namespace frame
