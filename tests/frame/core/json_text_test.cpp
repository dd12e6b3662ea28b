#include "frame/core/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

struct Case {
  std::string in;
  std::string escaped;   // invalid UTF-8 as the escape
  std::string replaced;  // invalid UTF-8 as U+FFFD itself
};

const std::string FFFD = "\xEF\xBF\xBD";

TEST(AppendJsonString, EscapesWhatJsonAndHtmlNeed) {
  const std::string plain30(30, 'p');
  // Input with a zero byte needs the explicit length, or the string would end there. "a\xFF" and
  // "b" are separate literals because a hex escape would take the b as another digit.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 0123", R"("plain text 0123")", R"("plain text 0123")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")", R"("q\"b\\n\nr\rt\t")"},
      {"<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")",
       R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {std::string("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA",
       R"("\u2028|\u2029|)"
       "\xE2\x80\xAA\"",
       R"("\u2028|\u2029|)"
       "\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Invalid UTF-8, one replacement per byte that starts no sequence.
      {"a\xFF"
       "b",
       R"("a\ufffdb")", "\"a" + FFFD + "b\""},
      {"\xE2\x82", R"("\ufffd\ufffd")", "\"" + FFFD + FFFD + "\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", "\"" + FFFD + FFFD + FFFD + "\""},
      {"\xC0\xAF<", R"("\ufffd\ufffd\u003c")", "\"" + FFFD + FFFD + "\\u003c\""},
      // Escapes at either end of long plain runs.
      {"<" + plain30 + ">", "\"\\u003c" + plain30 + "\\u003e\"", "\"\\u003c" + plain30 + "\\u003e\""},
      {plain30 + "\"" + plain30, "\"" + plain30 + "\\\"" + plain30 + "\"", "\"" + plain30 + "\\\"" + plain30 + "\""},
      {plain30 + "\xFF", "\"" + plain30 + "\\ufffd\"", "\"" + plain30 + FFFD + "\""},
  };
  for (const auto& c : cases) {
    // Both start empty for each row, since the function appends and text from the row before would
    // stay in front.
    std::string escaped, replaced;
    AppendJsonString(escaped, c.in);
    AppendJsonString(replaced, c.in, InvalidUtf8::Replace);
    EXPECT_EQ(escaped, c.escaped) << c.in;
    EXPECT_EQ(replaced, c.replaced) << c.in;
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "[1,";
  AppendJsonString(out, "x<");
  out += ',';
  AppendJsonString(out, "");
  EXPECT_EQ(out, R"([1,"x\u003c","")");
}

}  // namespace
}  // namespace frame
