#include "frame/http/client_ip.h"

#include <arpa/inet.h>

#include <vector>

#include "frame/core/text.h"

namespace frame {

bool IsIPAddress(std::string_view text) {
  // Longest IPv6 text: six groups of four and an IPv4 tail.
  constexpr std::size_t MAX_TEXT = 45;
  // An embedded NUL would end the text early for inet_pton.
  if (text.empty() || text.size() > MAX_TEXT || text.find('\0') != std::string_view::npos) return false;
  char buf[MAX_TEXT + 1];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  // The whole text must be the address: no zone, no port, no brackets, no
  // leading zeros in IPv4.
  unsigned char addr[16];
  return ::inet_pton(AF_INET, buf, addr) == 1 || ::inet_pton(AF_INET6, buf, addr) == 1;
}

std::string ClientIP(std::string_view peerAddress, const boost::beast::http::fields& headers) {
  if (peerAddress != LOOPBACK) return std::string(peerAddress);
  std::vector<std::string_view> entries;
  auto [first, last] = headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      entries.push_back(Trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (*it != LOOPBACK && IsIPAddress(*it)) return std::string(*it);
  std::string_view real = Trim(headers["X-Real-Ip"]);
  if (IsIPAddress(real)) return std::string(real);
  return std::string(LOOPBACK);
}

}  // namespace frame
