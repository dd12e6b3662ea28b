/*
 * Encodes bytes as base64 in either alphabet and decodes the URL-safe one. Both encoders share one
 * routine that differs only in alphabet and padding. The decoder works through a table built at
 * compile time and treats the text as if its padding were present, without copying it. Each round
 * gathers up to four 6-bit symbols, writes one to three bytes, and then goes on, succeeds or fails
 * with a position.
 */
#include "auth/base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace auth {
namespace {

constexpr std::string_view STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or to -1 when it is not in the alphabet; the signed element
// type makes room for that marker.
constexpr std::array<std::int8_t, 256> URL_DECODE = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < URL_ALPHABET.size(); ++i)
    t[static_cast<unsigned char>(URL_ALPHABET[i])] = static_cast<std::int8_t>(i);
  return t;
}();

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte above 0x7f would otherwise
    // extend its sign over the neighbouring bits.
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One left-over byte gives two symbols and two bytes give three, with the missing low bits zero.
  // "M" (77) splits into 19 and 16, so it becomes "TQ", or "TQ==" with padding.
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

frame::Result<std::string> corrupt(std::size_t at) {
  return frame::Result<std::string>::Failure("illegal base64 data at input byte " + std::to_string(at));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeB64(std::string_view bytes) { return encode(bytes, STD_ALPHABET, true); }

std::string EncodeB64Url(std::string_view bytes) { return encode(bytes, URL_ALPHABET, false); }

frame::Result<std::string> DecodeB64Url(std::string_view text) {
  // The text with its missing "=" padding, read in place.
  const std::size_t len = (text.size() + 3) / 4 * 4;
  auto at = [text](std::size_t i) { return i < text.size() ? text[i] : '='; };

  std::string out;
  out.reserve(len / 4 * 3);
  std::size_t si = 0;
  // One quantum of four symbols per round; padding ends the input.
  for (;;) {
    std::uint32_t quantum[4] = {0, 0, 0, 0};
    int count = 4;
    std::optional<std::size_t> trailing;
    for (int j = 0; j < 4; ++j) {
      // The end is clean only between quanta; empty text also succeeds here, with an empty result.
      if (si == len) {
        if (j == 0) return frame::Result<std::string>::Success(std::move(out));
        return corrupt(si - static_cast<std::size_t>(j));
      }
      char in = at(si++);
      std::int8_t v = URL_DECODE[static_cast<unsigned char>(in)];
      if (v >= 0) {
        quantum[j] = static_cast<std::uint32_t>(v);
        continue;
      }
      if (isLineBreak(in)) {
        // Cancels the loop's increment so that the next character fills the same slot.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // One symbol carries only 6 bits, too few for a byte. "QUJDR" is read as "QUJDR===" and
      // fails at byte 5, the first "=".
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        // A single symbol pair needs "==": the first one is consumed.
        while (si < len && isLineBreak(at(si))) ++si;
        if (si == len) return corrupt(len);
        if (at(si) != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < len && isLineBreak(at(si))) ++si;
      // Anything after the padding is an error, but it is reported only once this quantum has been
      // unpacked.
      if (si < len) trailing = si;
      count = j;
      break;
    }
    // Unfilled slots are still zero here. "TWE" gives 19, 22 and 4, which make 0x4d6100; with a
    // count of 3, the two bytes "Ma" are written.
    std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    if (count >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (count == 4) out.push_back(static_cast<char>(v & 0xff));
    if (trailing) return corrupt(*trailing);
    if (count < 4) return frame::Result<std::string>::Success(std::move(out));
  }
}

}  // namespace auth
