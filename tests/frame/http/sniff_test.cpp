/*
 * Checks content type detection with a table of byte strings and the type expected for each. Each
 * row becomes its own named test, which passes the bytes to SniffContentType and compares the
 * result.
 */
#include "frame/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. The data is a std::string because many rows contain NUL bytes; their literals need
// the s suffix, or they would end at the first NUL.
struct SniffCase {
  const char* name;
  std::string data;
  std::string_view type;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) { EXPECT_EQ(frame::SniffContentType(GetParam().data), GetParam().type); }

// The table rows keep views of these strings, so they must live as long as the tests run.
const std::string HTML = "text/html; charset=utf-8";
const std::string TEXT = "text/plain; charset=utf-8";
const std::string BINARY = "application/octet-stream";

// "<abbr>" starts like an anchor tag, but the next character is neither a space nor a bracket, so
// it stays text. The Mp4 literal is split because the "f" after \x14 would be read as another hex
// digit. In the last two rows the NUL sits at index 512, just outside the examined bytes, and at
// index 511, the last one examined.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html><html></html>", HTML},
        SniffCase{"LeadingWhitespaceAndCase", " \t\r\n<HtMl>", HTML},
        SniffCase{"AnchorWithAttributes", "<a href=\"x\">", HTML}, SniffCase{"Comment", "<!-- note -->", HTML},
        SniffCase{"TagMustEndWithSpaceOrBracket", "<abbr>x</abbr>", TEXT}, SniffCase{"TagCutShort", "<html", TEXT},
        SniffCase{"Xml", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.7\n...", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        SniffCase{"Gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
        SniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"Icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        SniffCase{"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"Gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
        SniffCase{"Mp4",
                  "\0\0\0\x14"
                  "ftypisom\0\0\0\0mp42"s,
                  "video/mp4"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"TrueType", "\0\x01\0\0\0\x10"s, "font/ttf"}, SniffCase{"Woff2", "wOF2\0\x01"s, "font/woff2"},
        SniffCase{"Wasm", "\0asm\x01\0\0\0"s, "application/wasm"}, SniffCase{"Utf8Bom", "\xEF\xBB\xBF<html>"s, TEXT},
        SniffCase{"Utf16LeBom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf16BeBom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
        SniffCase{"PlainText", "hello world\n", TEXT}, SniffCase{"Utf8Text", "gr\xC3\xBC\xC3\x9F dich", TEXT},
        SniffCase{"EscapeAndFormFeedAreText", "a\x1B[0m\x0C\tb", TEXT}, SniffCase{"NulIsBinary", "abc\0def"s, BINARY},
        SniffCase{"ControlIsBinary", "abc\x01", BINARY}, SniffCase{"Empty", "", TEXT},
        // Only the first 512 bytes count: a binary byte after them is not seen.
        SniffCase{"BinaryPast512", std::string(512, 'a') + "\0"s, TEXT},
        SniffCase{"BinaryWithin512", std::string(511, 'a') + "\0"s, BINARY}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

}  // namespace
