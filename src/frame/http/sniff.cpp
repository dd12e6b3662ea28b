#include "frame/http/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace frame {
namespace {

constexpr std::string_view TEXT_UTF8 = "text/plain; charset=utf-8";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text: controls other than TAB, LF, FF, CR, ESC.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// An HTML opening (after leading whitespace), compared without case and
// followed by a tag-terminating byte, so "<a" matches "<a href" but "<abbr" does not.
bool htmlTag(std::string_view data, std::size_t firstNonWs, std::string_view tag) {
  if (data.size() - firstNonWs < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(static_cast<unsigned char>(data[firstNonWs + i])) != static_cast<unsigned char>(tag[i])) return false;
  }
  char term = data[firstNonWs + tag.size()];
  return term == ' ' || term == '>';
}

// A pattern where '.' in the mask marks bytes that may be anything.
bool masked(std::string_view data, std::string_view pattern, std::string_view anyMask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i < anyMask.size() && anyMask[i] == '.') continue;
    if (data[i] != pattern[i]) return false;
  }
  return true;
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) | std::uint32_t(static_cast<unsigned char>(d[3]));
}

// An ISO base media file whose "ftyp" box lists an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view anyMask;  // '.' where a byte of the pattern is ignored (a RIFF chunk size)
  std::string_view type;
};

using namespace std::string_view_literals;

// Exact binary signatures, tried in order after the text-like checks.
constexpr std::array SIGNATURES{
    Signature{"%PDF-"sv, {}, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // images
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Signature{"BM"sv, {}, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, "image/gif"sv},
    Signature{"GIF89a"sv, {}, "image/gif"sv},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "xxxx...."sv, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // audio and video
    Signature{"FORM\0\0\0\0AIFF"sv, "xxxx...."sv, "audio/aiff"sv},
    Signature{"ID3"sv, {}, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Signature{"RIFF\0\0\0\0AVI "sv, "xxxx...."sv, "video/avi"sv},
    Signature{"RIFF\0\0\0\0WAVE"sv, "xxxx...."sv, "audio/wave"sv},
    Signature{".snd"sv, {}, "audio/basic"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    // fonts
    Signature{"OTTO"sv, {}, "font/otf"sv},
    Signature{"ttcf"sv, {}, "font/collection"sv},
    Signature{"wOFF"sv, {}, "font/woff"sv},
    Signature{"wOF2"sv, {}, "font/woff2"sv},
    // archives
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
};

constexpr std::array HTML_TAGS{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > SNIFF_LEN) data = data.substr(0, SNIFF_LEN);

  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) ++firstNonWs;

  for (auto tag : HTML_TAGS)
    if (htmlTag(data, firstNonWs, tag)) return "text/html; charset=utf-8";
  if (startsWith(data.substr(firstNonWs), "<?xml")) return "text/xml; charset=utf-8";

  for (const auto& sig : SIGNATURES)
    if (masked(data, sig.pattern, sig.anyMask)) return sig.type;

  // TrueType, except the embedded-OpenType form that carries "LP" at 34.
  if (startsWith(data, std::string_view("\x00\x01\x00\x00", 4))) {
    if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    return "font/ttf";
  }
  if (isMp4(data)) return "video/mp4";

  for (char c : data)
    if (isBinaryByte(static_cast<unsigned char>(c))) return OCTET_STREAM;
  return TEXT_UTF8;
}

}  // namespace frame
