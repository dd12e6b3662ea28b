// Form fields of request bodies: URL-encoded and multipart forms.
// Three ways in, chosen by the first byte: any type and body; a URL-encoded
// body whose fields must survive EncodeForm and ParseForm unchanged; and a
// multipart form written from fuzzed fields, which must parse back to them.

#include <algorithm>
#include <cstdint>
#include <string>

#include "frame/core/url_text.h"
#include "frame/http/form_binding.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

void anyBody(fuzzcheck::FuzzInput& in) {
  std::string type = in.ConsumeRandomLengthString(200);
  std::string body = in.ConsumeRemainingBytesAsString();
  std::size_t total = 0;
  for (const auto& [k, v] : frame::ParseBodyForm(type, body)) total += v.size();
  Expect(total <= body.size(), "field values come from the body", body);
}

void urlEncoded(fuzzcheck::FuzzInput& in) {
  std::string body = in.ConsumeRemainingBytesAsString();
  frame::FormValues fields = frame::ParseBodyForm("application/x-www-form-urlencoded", body);
  Expect(fields == frame::ParseForm(body), "the URL-encoded type reads the body as ParseForm does", body);
  std::string encoded = frame::EncodeForm(fields);
  // EncodeForm orders by name and keeps the order of one name's values.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Expect(frame::ParseForm(encoded) == fields, "EncodeForm then ParseForm gives the fields back", body);
  Expect(frame::EncodeForm(frame::ParseForm(encoded)) == encoded, "EncodeForm is a fixpoint", encoded);
}

// Characters a boundary may hold (RFC 2046).
constexpr std::string_view BCHARS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

void multipart(fuzzcheck::FuzzInput& in) {
  std::string boundary;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 70); n; --n)
    boundary.push_back(BCHARS[in.ConsumeIntegralInRange<std::size_t>(0, BCHARS.size() - 1)]);
  const bool crlf = in.ConsumeBool();
  const std::string eol = crlf ? "\r\n" : "\n";
  const std::string dash = "--" + boundary;

  std::string body = in.ConsumeRandomLengthString(40);  // preamble
  if (body.find(dash) != std::string::npos) return;
  frame::FormValues want;
  for (int parts = in.ConsumeIntegralInRange(1, 6); parts; --parts) {
    std::string name = in.ConsumeRandomLengthString(20);
    std::string value = in.ConsumeRandomLengthString(200);
    const bool file = in.ConsumeBool();
    if (name.empty() || name.find_first_of("\"\\\r\n") != std::string::npos) return;
    if (value.find(dash) != std::string::npos) return;
    body += (body.empty() ? "" : eol) + dash + eol;
    body += "Content-Disposition: form-data; name=\"" + name + "\"";
    if (file) body += "; filename=\"f.txt\"";
    body += eol + eol + value;
    if (!file) want.emplace_back(name, value);
  }
  body += eol + dash + "--" + eol;

  // The boundary goes quoted when it holds characters a token may not.
  std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
  Expect(frame::ParseBodyForm(type, body) == want, "a written multipart form parses back to its fields", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: anyBody(in); break;
    case 1: urlEncoded(in); break;
    default: multipart(in); break;
  }
  return 0;
}
