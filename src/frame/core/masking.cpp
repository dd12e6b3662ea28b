#include "frame/core/masking.h"

#include <array>

#include "frame/core/url_text.h"

namespace frame {
namespace {

constexpr std::array<std::string_view, 10> MASKED_NAMES = {
    "password", "pwd",    "securityanswer", "securitycode", "accesstoken",
    "token",    "ztoken", "gatextoken",     "sid",          "servicekey",
};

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
    // A name with a broken escape is compared as written.
    if (!pair.empty() && IsMaskedName(QueryUnescape(name).value_or(std::string(name)))) {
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
  // The query runs to the end, a "#" included: that is how handlers read a
  // request target, so "?a=1#&token=x" carries a token.
  std::string out(target.substr(0, q + 1));
  out += MaskQuery(target.substr(q + 1));
  return out;
}

}  // namespace frame
