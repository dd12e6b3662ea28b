#pragma once
// What the JSON reader forgives: invalid UTF-8 in strings becomes U+FFFD,
// byte by byte, and a lone UTF-16 surrogate escape reads as U+FFFD too.

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// Index of the first byte of s that starts no valid UTF-8 sequence, or npos.
std::size_t FirstInvalidUtf8(std::string_view s);

// out = s with every byte from `from` on that starts no valid sequence
// replaced by U+FFFD, one per byte (a truncated three-byte sequence gives
// two); s[0, from) must be valid and is copied as it is.
void ReplaceInvalidUtf8(std::string_view s, std::size_t from, std::string& out);

// The parser rejects lone surrogate escapes, so they are rewritten as \ufffd
// (same length) before a second reading. A high surrogate followed by an
// escape that is no low surrogate is replaced alone; that escape is then
// judged on its own. False when the text holds none.
bool RewriteLoneSurrogates(std::string& text);

// read(text), and when that fails on a text with lone surrogate escapes,
// read() once more on the text with them rewritten.
template <class Read>
auto ReadForgivingSurrogates(std::string_view text, Read read) {
  auto res = read(text);
  if (res.Ok() || text.find("\\u") == std::string_view::npos) return res;
  std::string rewritten(text);
  if (!RewriteLoneSurrogates(rewritten)) return res;
  return read(std::string_view(rewritten));
}

}  // namespace relay
