// Request targets in log lines: every query parameter that a handler would
// read under a masked name (password, token, sid, ...) has its value hidden.
// The query is taken as the request context takes it: everything after the
// first '?', pairs split at '&', names and values URL-decoded.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/core/masking.h"
#include "frame/core/url_text.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

std::vector<std::string_view> pieces(std::string_view query) {
  std::vector<std::string_view> out;
  for (;;) {
    auto amp = query.find('&');
    out.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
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

  // Masking keeps the '&' between pairs, so the pairs of the logged target
  // line up with those a handler reads; a secret's raw value must not show
  // in the value of its pair.
  auto in = pieces(target.substr(q + 1));
  auto out = pieces(std::string_view(shown).substr(q + 1));
  Expect(in.size() == out.size(), "masking keeps the pairs", target);
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::string_view pair = in[i];
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = frame::QueryUnescape(pair.substr(0, eq));
    std::string_view value = pair.substr(eq + 1);
    if (!name || !frame::QueryUnescape(value) || !frame::IsMaskedName(*name)) continue;
    if (value.empty() || value == "*") continue;
    auto outEq = out[i].find('=');
    std::string_view logged = outEq == std::string_view::npos ? std::string_view{} : out[i].substr(outEq + 1);
    Expect(logged.find(value) == std::string_view::npos, "a secret query value never shows", target);
  }
  return 0;
}
