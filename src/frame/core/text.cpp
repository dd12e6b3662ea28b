/*
 * Builds small strings from views; the case helpers share one ASCII-only mapping, so bytes above
 * 127 pass through unchanged whatever the locale.
 */
#include "frame/core/text.h"

namespace frame {
namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  // Covers an empty s and one made up only of the given characters; substr would throw if handed
  // npos as its start.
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

std::string OperationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = lowerChar(op[i]);
  return op;
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string MediaType(std::string_view contentType) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  return ToLower(Trim(contentType.substr(0, contentType.find(';'))));
}

}  // namespace frame
