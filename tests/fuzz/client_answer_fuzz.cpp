// The outbound client's answer path, fed from memory in pieces of a fuzzed
// size: heads (interim ones skipped), bodies of any framing, gzip decoded in
// bounded steps, and the redirect rule on the Location. Framing only takes
// bytes away, decoding never passes its room, and a followed redirect stays
// on the request's origin.

#include <cstdint>
#include <string>

#include "frame/client/answer_parser.h"
#include "frame/client/gzip_decoder.h"
#include "frame/client/origin.h"
#include "frame/client/redirect.h"
#include "frame/core/text.h"
#include "fuzz_check.h"
#include "support/answer_feed.h"

using fuzzcheck::Expect;
using namespace frame::client;

namespace {

constexpr std::size_t ROOM = 1 << 20;
const std::string FROM = "http://198.18.1.1:58080/pelix/api/v1/x?page=1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput fdp(data, size);
  const std::size_t step = fdp.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const bool head = fdp.ConsumeBool();
  const std::string answer = fdp.ConsumeRemainingBytesAsString();

  AnswerParser parser(8 * 1024, head);
  testsupport::AnswerFeed feed(parser, answer, step);
  if (auto headIn = feed.Head(); !headIn.Ok() || !headIn.value) return 0;
  std::optional<std::string> location;
  bool gzip = false;
  for (const auto& [n, v] : parser.HeadersOf()) {
    if (frame::EqualFold(n, "Location")) location = v;
    if (frame::EqualFold(n, "Content-Encoding") && frame::EqualFold(v, "gzip")) gzip = true;
  }
  if (location && IsRedirect(parser.Status())) {
    if (auto to = SameOriginLocation(FROM, *location)) {
      auto dest = ParseDestination(*to);
      Expect(dest.Ok(), "a followed Location is no usable URL", *to);
      Expect(dest.value.origin.key == "http://198.18.1.1:58080", "a followed Location left the origin", *to);
    }
  }

  GzipDecoder decoder;
  std::string raw, decoded;
  constexpr std::size_t CAP = 1024;
  // A failed body ends the answer: what came out until then is checked.
  (void)feed.Body(CAP, [&](std::string_view piece) {
    Expect(piece.size() <= CAP, "a body piece overran its buffer", answer);
    raw += piece;
    if (!gzip) return;
    while (!piece.empty() && decoded.size() < ROOM) {
      const std::size_t had = piece.size();
      const std::size_t before = decoded.size();
      if (decoder.Decode(piece, decoded, ROOM - decoded.size())) break;
      if (piece.size() == had && decoded.size() == before) break;
    }
    Expect(decoded.size() <= ROOM, "decoding passed its room", answer);
  });
  Expect(raw.size() <= answer.size(), "the body outgrew the answer", answer);
  return 0;
}
