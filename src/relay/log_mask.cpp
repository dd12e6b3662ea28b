#include "relay/log_mask.h"

#include <algorithm>
#include <iterator>

#include "relay/json_reencode.h"

namespace relay {
namespace {

constexpr std::string_view SECRET_WORDS[] = {"token", "password"};

// ASCII case folding, which is what tolower does in the C locale the
// process runs in. The secret words are lower case.
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalNoCase(std::string_view text, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k)
    if (foldAscii(text[k]) != word[k]) return false;
  return true;
}

// Letters from rare to common in answers: a word is searched by its rarest
// letter, which memchr finds fast.
constexpr std::string_view RARE_FIRST = "qjzxkvwbpyfgmhucldrsnioate";

constexpr std::size_t rarestLetter(std::string_view word) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (RARE_FIRST.find(word[i]) < RARE_FIRST.find(word[best])) best = i;
  return best;
}

constexpr std::size_t ANCHORS[] = {rarestLetter(SECRET_WORDS[0]), rarestLetter(SECRET_WORDS[1])};
static_assert(std::size(ANCHORS) == std::size(SECRET_WORDS));

// Below this length a text is compared at every place: a member name
// costs less that way than the calls to memchr.
constexpr std::size_t SHORT_TEXT = 64;

// Where SECRET_WORDS[w] first occurs in text at or after from, regardless
// of case. Bodies run to megabytes: in a long text the word's rarest letter
// is found in either case by memchr, and only there is the word compared.
std::size_t findNoCase(std::string_view text, std::size_t w, std::size_t from) {
  constexpr std::size_t NONE = std::string_view::npos;
  const std::string_view word = SECRET_WORDS[w];
  if (from > text.size() || text.size() - from < word.size()) return NONE;
  if (text.size() - from < SHORT_TEXT) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
      if (equalNoCase(text.substr(i), word)) return i;
    return NONE;
  }
  const std::size_t anchor = ANCHORS[w];
  const char lower = word[anchor];
  const char upper = static_cast<char>(lower - ('a' - 'A'));
  std::size_t nextLower = text.find(lower, from + anchor);
  std::size_t nextUpper = text.find(upper, from + anchor);
  for (;;) {
    const std::size_t at = std::min(nextLower, nextUpper);
    if (at == NONE) return NONE;
    const std::size_t start = at - anchor;
    if (start + word.size() <= text.size() && equalNoCase(text.substr(start), word)) return start;
    if (at == nextLower)
      nextLower = text.find(lower, at + 1);
    else
      nextUpper = text.find(upper, at + 1);
  }
}

bool secretName(std::string_view name) {
  for (std::size_t w = 0; w < std::size(SECRET_WORDS); ++w)
    if (findNoCase(name, w, 0) != std::string_view::npos) return true;
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at `open`: the index just
// past its closing quote, or npos when the text ends inside it.
std::size_t stringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = foldAscii(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A member name's ASCII characters with escapes resolved, so that
// "acc\u0065ss_token" names a secret too; other code points stand as "?".
std::string unescapedName(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    char e = raw[++i];
    if (e == 'u' && i + 4 < raw.size()) {
      int cp = 0;
      bool hex = true;
      for (std::size_t k = 1; k <= 4 && hex; ++k) {
        int d = hexDigit(raw[i + k]);
        hex = d >= 0;
        cp = cp * 16 + d;
      }
      if (hex) {
        out.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
        i += 4;
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

// Masks the value that starts at `pos` (after the member's colon and any
// blanks) and appends it; returns the index after the value. Objects and
// arrays are left to the scan, which masks their own members; a string or
// any other run up to the next delimiter becomes "*", also when the text
// ends inside it.
std::size_t maskValue(std::string_view text, std::size_t pos, std::string& out) {
  if (pos >= text.size() || text[pos] == '{' || text[pos] == '[') return pos;
  if (text[pos] == '"') {
    std::size_t end = stringEnd(text, pos);
    out += end == std::string_view::npos ? "\"*" : "\"*\"";
    return end == std::string_view::npos ? text.size() : end;
  }
  std::size_t end = text.find_first_of(",}]\"", pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view run = text.substr(pos, end - pos);
  while (!run.empty() && isBlank(run.back())) run.remove_suffix(1);
  out += run == "null" ? "null" : "*";
  out.append(text.substr(pos + run.size(), end - pos - run.size()));
  return end;
}

// Appends the colon, the blanks around it and the masked value when text
// holds ": value" at `pos`; returns the index after it, or npos (nothing
// appended) when no colon follows.
std::size_t maskMemberValue(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t colon = pos;
  while (colon < text.size() && isBlank(text[colon])) ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::string_view::npos;
  std::size_t value = colon + 1;
  while (value < text.size() && isBlank(text[value])) ++value;
  out.append(text.substr(pos, value - pos));
  return maskValue(text, value, out);
}

// The text read as JSON as far as it goes: every string that is followed
// by a colon is a member name, and a secret one has its value masked.
std::string maskByScan(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = stringEnd(text, i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view rawName = text.substr(i + 1, end - i - 2);
    out.append(text.substr(i, end - i));
    i = end;
    if (secretName(unescapedName(rawName))) {
      std::size_t after = maskMemberValue(text, i, out);
      if (after != std::string_view::npos) i = after;
    }
  }
  return out;
}

// Independent of where strings begin: a stray quote earlier in a broken
// body shifts the scan above, so every spelled-out secret word that ends a
// quoted name followed by a colon has its value masked as well.
std::string maskByWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  // Each word's next occurrence, searched again only once the scan has
  // passed it: a body full of one word must not rescan for the other.
  constexpr std::size_t WORDS = std::size(SECRET_WORDS);
  std::size_t next[WORDS];
  for (std::size_t w = 0; w < WORDS; ++w) next[w] = findNoCase(text, w, 0);
  for (;;) {
    std::size_t hit = std::string_view::npos, wordEnd = 0;
    for (std::size_t w = 0; w < WORDS; ++w) {
      if (next[w] != std::string_view::npos && next[w] < from) next[w] = findNoCase(text, w, from);
      if (next[w] < hit) {
        hit = next[w];
        wordEnd = hit + SECRET_WORDS[w].size();
      }
    }
    if (hit == std::string_view::npos) break;
    // The rest of the name up to its closing quote.
    std::size_t q = wordEnd;
    while (q < text.size() && text[q] != '"' && std::string_view(":{}[],").find(text[q]) == std::string_view::npos)
      q += text[q] == '\\' ? 2 : 1;
    if (q >= text.size() || text[q] != '"') {
      from = hit + 1;
      continue;
    }
    out.append(text.substr(copied, q + 1 - copied));
    copied = q + 1;
    std::size_t after = maskMemberValue(text, copied, out);
    if (after != std::string_view::npos) copied = after;
    from = copied;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

}  // namespace

bool MayHoldSecrets(std::string_view body) {
  // A secret member needs a name with one of the words, spelled out or
  // escaped.
  return secretName(body) || body.find('\\') != std::string_view::npos;
}

std::string MaskBodySecrets(std::string_view body) {
  if (!MayHoldSecrets(body)) return std::string(body);
  auto masked = Reencode(body, secretName);
  if (masked.Ok()) return std::move(masked.value);
  return maskByWords(maskByScan(body));
}

}  // namespace relay
