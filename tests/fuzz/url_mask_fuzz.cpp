// Request targets in log lines: every query parameter that a handler would
// read under a masked name (password, token, sid, ...) has its value hidden.
// The query is taken as the request context takes it: everything after the
// first '?', pairs split at '&', names and values URL-decoded.

#include <cstdint>
#include <map>
#include <string>

#include "frame/masking.h"
#include "frame/url_text.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target = fuzzcheck::View(data, size);
  std::string shown = frame::MaskUri(target);
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    Expect(shown == target, "a target without query stays as it is", target);
    return 0;
  }
  Expect(shown.substr(0, q + 1) == target.substr(0, q + 1), "the path stays as it is", target);

  // Raw values of the secret parameters a handler reads, and how often each.
  std::map<std::string_view, std::size_t> secrets;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = frame::QueryUnescape(pair.substr(0, eq));
    std::string_view value = pair.substr(eq + 1);
    if (!name || !frame::QueryUnescape(value) || !frame::IsMaskedName(*name)) continue;
    if (value.empty() || value.find('*') != std::string_view::npos) continue;
    ++secrets[value];
  }
  for (auto [value, count] : secrets)
    Expect(occurrences(shown, value) + count <= occurrences(target, value), "a secret query value never shows",
           target);
  return 0;
}
