/*
 * Runs texts through CheckJsonSyntax, which judges a whole text and gives back a fault message or
 * nothing, and through FirstJsonValue, which reads one value and gives back the offset just past
 * it or an error. The tables pin the exact wording of the messages. The two functions word a text
 * cut short differently, so each has a table of its own. Nesting is tested on both sides of
 * MAX_JSON_NESTING.
 */
#include "auth/json_syntax.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(JsonSyntaxTest, WellFormedTextsPass) {
  // The byte 0xFF inside quotes passes: string contents are not checked for being valid UTF-8.
  for (std::string_view text :
       {"{}", " [1, -0.5e+3, 0, 10E-2, true, false, null, \"x\\u00e9\\n\"] \n", "0", "\"\xff\"", R"({"a":{"b":[{}]}})"})
    EXPECT_FALSE(CheckJsonSyntax(text).has_value()) << text;
}

TEST(JsonSyntaxTest, FaultsAreNamedByCharacterAndPlace) {
  // A fault names the first byte that cannot continue the text. Bytes above 0x7F are named as the
  // code point of the same number, not decoded as UTF-8: 0xFF is shown as U+00FF, which is C3 BF
  // in the message, and 0xC2 as U+00C2, or C3 82. Bytes without a visible form, such as 0x01 and
  // 0x85, appear as escapes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  {\"a\":", "unexpected end of JSON input"},
      {"cookie token is empty", "invalid character 'c' looking for beginning of value"},
      {"token is expired", "invalid character 'o' in literal true (expecting 'r')"},
      {"failed to create JWT Token", "invalid character 'i' in literal false (expecting 'l')"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      // White space is the four JSON kinds only.
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"1\v", "invalid character '\\v' after top-level value"},
      {"\xC2\xA0"
       "1",
       "invalid character '\xc3\x82' looking for beginning of value"},
      // Leading zeros end the number early.
      {"-01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":00}", "invalid character '0' after object key:value pair"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[] []", "invalid character '[' after top-level value"},
      // At the end of the text a token cut short names the end as a space.
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {" \t", "unexpected end of JSON input"},
  };
  for (auto [text, fault] : cases) {
    auto got = CheckJsonSyntax(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, fault) << text;
  }
}

TEST(JsonSyntaxTest, NestingIsBounded) {
  // Exactly MAX_JSON_NESTING open arrays pass; deeper wraps them in one more pair, so the last '['
  // of the opening run is the one refused.
  std::string deep(MAX_JSON_NESTING, '[');
  deep += std::string(MAX_JSON_NESTING, ']');
  EXPECT_FALSE(CheckJsonSyntax(deep).has_value());
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(CheckJsonSyntax(deeper).value_or(""), "invalid character '[' exceeded max depth");
  // Objects count alike, and the limit is met before the text is read to its end.
  std::string objects;
  for (std::size_t i = 0; i < MAX_JSON_NESTING; ++i) objects += "{\"a\":";
  EXPECT_FALSE(CheckJsonSyntax(objects + "1" + std::string(MAX_JSON_NESTING, '}')).has_value());
  EXPECT_EQ(CheckJsonSyntax(objects + "{").value_or(""), "invalid character '{' exceeded max depth");
  // The depth fault is reported although an 'x' that is no value follows, so the bracket is judged
  // before what it holds.
  EXPECT_EQ(CheckJsonSyntax(objects + "[x").value_or(""), "invalid character '[' exceeded max depth");
  EXPECT_EQ(FirstJsonValue(deeper).error.value_or(""), "invalid character '[' exceeded max depth");
}

TEST(JsonSyntaxTest, GrammarEdgesPass) {
  // Lone or reversed surrogate escapes, a repeated member name, a raw 0x7F byte and negative zero
  // are all within the grammar; the check looks at form, not at meaning.
  for (std::string_view text : {R"("\ud800")", R"(["\udc00\ud800", "\uDBFF"])", R"({"a":1,"a":2})", "\"\x7f\"",
                                "\t\r\n-0\n", "[-0.0E-0, 0e+1]", "\"\\u0000\""})
    EXPECT_FALSE(CheckJsonSyntax(text).has_value()) << text;
}

TEST(JsonSyntaxTest, FirstValueStopsWhereTheValueEnds) {
  // Offsets count from the start of the text, leading blanks included: "  {}" ends at 2 + 2 = 4. A
  // number ends where no further character can belong to it, so "01" and "0x" both stop after the
  // zero and the rest is left unread.
  const std::pair<std::string_view, std::size_t> ends[] = {
      {R"({"a":1} junk)", 7},
      {"  {}", 4},
      {"[1]]", 3},
      {"123 x", 3},
      {"\"s\"x", 3},
      {"true", 4},
      {"12", 2},
      {"01", 1},
      {"0x", 1},
      {"truex", 4},
      {"{}}", 2},
      {"\t\r\n[]", 5},
      {"-1.5e3[", 6},
  };
  for (auto [text, end] : ends) {
    auto r = FirstJsonValue(text);
    ASSERT_TRUE(r.Ok()) << text << ": " << *r.error;
    EXPECT_EQ(r.value, end) << text;
  }
  // Empty or blank input gives "EOF", while a value that has begun and is cut short gives
  // "unexpected EOF". A wrong character is named as in CheckJsonSyntax.
  const std::pair<std::string_view, std::string_view> faults[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"{x}", "invalid character 'x' looking for beginning of object key string"},
      {"tr", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
  };
  for (auto [text, fault] : faults) {
    auto r = FirstJsonValue(text);
    ASSERT_FALSE(r.Ok()) << text;
    EXPECT_EQ(*r.error, fault) << text;
  }
}

}  // namespace
}  // namespace auth
