/*
 * Replaces the values of listed query parameters with "*" and leaves the rest of a URL as written.
 * MaskUri cuts out the query for MaskQuery, which splits it at "&" and checks the decoded names
 * with IsMaskedName. Decoding serves that comparison only; the output keeps the original spelling.
 */
#include "frame/masking.h"

#include <array>

namespace frame {
namespace {

// Entries must be lower-case and without "_", since IsMaskedName folds its input that way and then
// compares whole names.
constexpr std::array<std::string_view, 10> MASKED_NAMES = {
    "password", "pwd", "securityanswer", "securitycode", "accesstoken",
    "token",    "ztoken", "gatextoken",  "sid",          "servicekey",
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, %XX a byte; a malformed escape stays as is.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%5F" gives 5 * 16 + 15 = 95, an underscore, so "access%5Ftoken" is still recognised.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool IsMaskedName(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (auto masked : MASKED_NAMES) {
    if (folded == masked) return true;
  }
  return false;
}

std::string MaskQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    std::string_view name = pair.substr(0, pair.find('='));
    // A masked name without "=" also gains "=*"; empty pairs, as in "a&&b", stay empty.
    if (!pair.empty() && IsMaskedName(queryUnescape(name))) {
      out.append(name);
      out += "=*";
    } else {
      out.append(pair);
    }
    if (end == rawQuery.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

std::string MaskUri(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // Searched from the "?" on, so an earlier "#" cannot put queryEnd before the query.
  std::size_t hash = target.find('#', q);
  std::size_t queryEnd = hash == std::string_view::npos ? target.size() : hash;
  std::string out(target.substr(0, q + 1));
  out += MaskQuery(target.substr(q + 1, queryEnd - q - 1));
  out.append(target.substr(queryEnd));
  return out;
}

}  // namespace frame
