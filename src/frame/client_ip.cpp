/*
 * Takes the peer's own address unless the peer is the loopback, where the forwarding headers
 * decide. Repeated X-Forwarded-For lines are joined in order into one list, searched from its end;
 * X-Real-Ip and then the loopback address are the fallbacks.
 */
#include "frame/client_ip.h"

#include <vector>

#include "frame/text.h"

namespace frame {

std::string ClientIP(std::string_view peerAddress, const boost::beast::http::fields& headers) {
  if (peerAddress != LOOPBACK) return std::string(peerAddress);
  std::vector<std::string_view> entries;
  auto [first, last] = headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      // Empty pieces, as from "a,,b", are stored too and skipped in the search below.
      entries.push_back(Trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!it->empty() && *it != LOOPBACK) return std::string(*it);
  std::string_view real = Trim(headers["X-Real-Ip"]);
  if (!real.empty()) return std::string(real);
  return std::string(LOOPBACK);
}

}  // namespace frame
