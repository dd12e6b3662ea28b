/*
 * Repairs broken Unicode in JSON text with two separate walks. One goes over raw bytes:
 * FirstInvalidUtf8 finds an offset, and ReplaceInvalidUtf8 copies what precedes it unchecked and
 * judges the rest by the same sequence test. The other follows string boundaries and overwrites
 * lone surrogate escapes in place.
 */
#include "relay/json_repair.h"

namespace relay {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they start nothing.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // Above 0x8F the code point would pass U+10FFFF.
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool readHex4(std::string_view t, std::size_t i, unsigned& cp) {
  if (i + 4 > t.size()) return false;
  cp = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    if (!isHex(t[k])) return false;
    char c = t[k];
    // OR with 0x20 folds upper case, so 'F' gives 15.
    cp = cp * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return true;
}

}  // namespace

std::size_t FirstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

void ReplaceInvalidUtf8(std::string_view s, std::size_t from, std::string& out) {
  out.assign(s.substr(0, from));
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte only: the next may start a valid sequence.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

bool RewriteLoneSurrogates(std::string& t) {
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    unsigned cp = 0;
    if (i + 1 < t.size() && t[i + 1] == 'u' && readHex4(t, i + 2, cp)) {
      unsigned lo = 0;
      // The length test guards the direct reads at i + 6 and i + 7.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' &&
          readHex4(t, i + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
      } else {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          t.replace(i + 2, 4, "fffd");
          changed = true;
        }
        i += 6;
      }
    } else {
      i += 2;
    }
  }
  return changed;
}

}  // namespace relay
