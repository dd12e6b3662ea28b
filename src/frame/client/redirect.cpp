#include "frame/client/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "frame/core/text.h"

namespace frame::client {

namespace urls = boost::urls;

namespace {

std::string encodeUnsafe(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A "%" passes unchanged, so "a%20b" is not encoded twice, while "a b" becomes "a%20b".
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string portOf(const urls::url_view_base& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return EqualFold(u.scheme(), "https") ? "443" : "80";
}

}  // namespace

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> SameOriginLocation(std::string_view from, std::string_view location) {
  const std::string base = encodeUnsafe(from);
  const std::string ref = encodeUnsafe(Trim(location, " \t"));
  auto b = urls::parse_uri(base);
  auto r = urls::parse_uri_reference(ref);
  if (!b || !r || ref.empty()) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*b, *r, dest)) return std::nullopt;
  dest.remove_fragment();
  const std::string scheme = ToLower(dest.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (scheme != ToLower(b->scheme()) || ToLower(dest.encoded_host()) != ToLower(b->encoded_host()) ||
      portOf(dest) != portOf(*b))
    return std::nullopt;
  return std::string(dest.buffer());
}

bool KeepsMethod(int status, std::string_view method) {
  return status == 307 || status == 308 || method == "GET" || method == "HEAD";
}

}  // namespace frame::client
