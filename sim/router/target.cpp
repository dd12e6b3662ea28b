/*
 * Cuts request targets into parts without decoding them; the results are views into the caller's
 * text, which must outlive them.
 */
#include "target.h"

namespace routersim {

SplitTarget Split(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string_view> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // A name without "=" yields an empty value, which differs from nullopt for an absent name.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> ApiPath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  auto slash = path.find('/', 1);
  // Position 1 means an empty device segment, as in "//api/v1". For "/pelix/api/v1/firmware" slash
  // is 6 and "v1/firmware" remains.
  if (slash == std::string_view::npos || slash == 1) return std::nullopt;
  std::string_view rest = path.substr(slash);
  constexpr std::string_view API = "/api/";
  if (!rest.starts_with(API)) return std::nullopt;
  return rest.substr(API.size());
}

}  // namespace routersim
