/*
 * Writes a string as quoted JSON by copying runs of plain bytes whole and stopping only at bytes
 * that need a decision. At each stop one ASCII byte is escaped, or one UTF-8 sequence is checked
 * and then copied, escaped or replaced, and the next run starts after it. The table of plain bytes
 * decides where runs end, both here and for the prefix length.
 */
#include "frame/core/json_text.h"

#include <array>

namespace frame {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // Below 90 after F0 is overlong; above 8F after F4 would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Printable ASCII that needs no escape, by byte value.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The end of the run of plain bytes that starts at p.
inline const char* plainRunEnd(const char* p, const char* end) {
  // Four at a time while four remain, then singly, so no byte at or past end is read.
  while (end - p >= 4 && PLAIN[static_cast<unsigned char>(p[0])] && PLAIN[static_cast<unsigned char>(p[1])] &&
         PLAIN[static_cast<unsigned char>(p[2])] && PLAIN[static_cast<unsigned char>(p[3])])
    p += 4;
  while (p < end && PLAIN[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

std::size_t PlainJsonPrefix(std::string_view s) {
  return static_cast<std::size_t>(plainRunEnd(s.data(), s.data() + s.size()) - s.data());
}

void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = plainRunEnd(begin, end);
  out.push_back('"');
  out.append(begin, static_cast<std::size_t>(p - begin));
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t i = static_cast<std::size_t>(p - begin);
      std::size_t n = utf8Length(s, i);
      if (n == 0) {
        out += invalid == InvalidUtf8::Escape ? "\\ufffd" : "\xEF\xBF\xBD";
        // Only one byte is skipped, so a cut-off sequence E2 82 gives two replacements.
        ++p;
      } else {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: the mask ignores the last bit, which then
        // picks the escape.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
          out += (p[2] & 1) ? "\\u2029" : "\\u2028";
        } else {
          out.append(p, n);
        }
        p += n;
      }
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
      }
      ++p;
    }
    const char* run = plainRunEnd(p, end);
    out.append(p, static_cast<std::size_t>(run - p));
    p = run;
  }
  out.push_back('"');
}

}  // namespace frame
