#include "auth/json_syntax.h"

#include <cstdio>
#include <string>

#include "relay/json_scan.h"

namespace auth {
namespace {

// The byte as a quoted character: 'x', '\n', '\x01', '\u0085', or the
// Latin-1 character it stands for when that one is printable.
std::string quoteChar(unsigned char c) {
  char buf[16];
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0xa1 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  // U+00A1..U+00FF in UTF-8.
  std::string out = "'";
  out.push_back(static_cast<char>(0xc0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  out += "'";
  return out;
}

// The fault as the browser side knows it. A token cut short by the end of
// the text is named as if a space followed it.
std::string describe(std::string_view text, const relay::ScanFault& fault) {
  if (fault.at < text.size())
    return "invalid character " + quoteChar(static_cast<unsigned char>(text[fault.at])) + " " +
           std::string(fault.context);
  if (fault.context.empty()) return "unexpected end of JSON input";
  return "invalid character ' ' " + std::string(fault.context);
}

}  // namespace

frame::Error CheckJsonSyntax(std::string_view text) {
  auto fault = relay::CheckText(text, MAX_JSON_NESTING);
  if (!fault) return std::nullopt;
  return describe(text, *fault);
}

frame::Result<std::size_t> FirstJsonValue(std::string_view text) {
  using R = frame::Result<std::size_t>;
  if (relay::SkipSpace(text, 0) == text.size()) return R::Failure("EOF");
  // Whatever follows the value belongs to the next read.
  relay::ScanResult r = relay::ScanValue(text, 0, MAX_JSON_NESTING);
  if (!r.fault) return R::Success(r.end);
  if (r.fault->at == text.size()) return R::Failure("unexpected EOF");
  return R::Failure(describe(text, *r.fault));
}

}  // namespace auth
