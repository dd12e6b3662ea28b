/*
 * Pins down the scanner that reads JSON as raw text, without decoding it. IsWellFormed, ValueEnd,
 * ScanValue and CheckText are tried on syntax, on where a value ends and on the place and wording
 * of a fault. ChildWalk then steps through the members or elements of one container and hands out
 * slices of the text, and Unquote and NameIs turn such slices into decoded strings or compare them
 * with a plain name. Positions are byte offsets into the whole text.
 */
#include "relay/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

TEST(WellFormedTest, SyntaxOnly) {
  for (std::string text :
       {"1", " {\"a\":[1,2,{\"b\":null}]} ", "1E400", R"("\ud800")", "\"\xFF\"", "-0.5e+3", "[]", R"({"a":1,"a":2})"}) {
    EXPECT_TRUE(IsWellFormed(text)) << text;
  }
  // The byte-order mark and the 1 are separate literals because a hex escape takes in as many hex
  // digits as follow; "\xBF1" would be one escape.
  for (std::string text : {"",
                           "\xEF\xBB\xBF"
                           "1",
                           "1 2", "[1,]", "{\"a\":1,}", "{\"a\"}", "01", "1.", "-", "tru", "\"\x01\"", R"("\u12")",
                           R"("\q")", "[", "]", "{,}", "[1]]", "\"abc", "{1:2}"}) {
    EXPECT_FALSE(IsWellFormed(text)) << text;
  }
  // A scan that called itself once per level could run out of stack at this depth.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(IsWellFormed(deep));
}

// Cases where the raw-text readers and the auth check could part ways.
TEST(WellFormedTest, EdgesOfTheGrammar) {
  for (std::string text : {"\t\r\n 1 \n\r\t", "\"\x7F\"", R"("\udc00\ud800")", R"({"a":1,"a":[2],"a":{}})", "-0", "0e0",
                           "[-0.0E-0]", "\"\xC0\xAF\"", "\"\\u0000\""}) {
    EXPECT_TRUE(IsWellFormed(text)) << text;
  }
  // JSON white space is only space, tab, line feed and carriage return, so form feed, vertical tab
  // and the no-break space are faults on either side of a value. The last two texts end inside an
  // escape: the final quote of "a\" is escaped and closes nothing.
  for (std::string text : {"\f1",
                           "\v1",
                           "1\f",
                           "\xC2\xA0"
                           "1",
                           "1\xC2\xA0",
                           "-01",
                           "[01]",
                           "00",
                           "1e",
                           "1e+",
                           ".1",
                           "{}x",
                           "[] []",
                           "1 x",
                           "\"a\"\"b\"",
                           "truex",
                           "nul",
                           "[1,]",
                           "[,1]",
                           "{\"a\":}",
                           "\"\x1F\"",
                           R"("\u00G0")",
                           "\"\\",
                           "\"a\\\""}) {
    EXPECT_FALSE(IsWellFormed(text)) << text;
  }
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\" : ";
  objects += "1" + std::string(100000, '}');
  EXPECT_TRUE(IsWellFormed(objects));
  EXPECT_FALSE(IsWellFormed(objects + "}"));
}

TEST(WellFormedTest, ValueEndFindsTheEndOfOneValue) {
  std::string_view t = R"(  {"a":"}"} ,[1])";
  // The two leading spaces are skipped, the brace inside the string at offset 8 does not count,
  // and the object's own brace is at 10, so the end is 11.
  EXPECT_EQ(ValueEnd(t, 0), 11u);
  EXPECT_EQ(ValueEnd(t, 12), std::string_view::npos);  // a comma starts no value
  EXPECT_EQ(ValueEnd(t, 13), 16u);
  EXPECT_EQ(ValueEnd("[1,", 0), std::string_view::npos);
  // The end is right after the value, whatever follows it.
  const std::pair<std::string_view, std::size_t> ends[] = {{"01", 1},       {"12x", 2},     {"true1", 4}, {"[1]]", 3},
                                                           {" \"s\"\"", 4}, {"-0.5e3,", 6}, {"{}}", 2}};
  for (auto [text, end] : ends) EXPECT_EQ(ValueEnd(text, 0), end) << text;
  for (std::string_view text : {"", " ", "tru", "1.", "-", "\"abc", "[1", "{\"a\":1", "\f1"})
    EXPECT_EQ(ValueEnd(text, 0), std::string_view::npos) << text;
}

// The fault names the byte that broke the text and what was expected there;
// a text that runs out is named by its end.
TEST(ScanFaultTest, NamesTheOffendingByteAndItsPlace) {
  const std::size_t END = ~std::size_t{0};  // the size of the text
  // The place is where the grammar breaks, not where the token began. In "[01]" the 0 is already a
  // whole number, so the fault is the 1 at offset 2, reported as a stray byte after an element.
  struct {
    std::string_view text;
    std::size_t at;
    std::string_view context;
  } cases[] = {
      {"x", 0, "looking for beginning of value"},
      {"[1,]", 3, "looking for beginning of value"},
      {"{ 1}", 2, "looking for beginning of object key string"},
      {R"({"a":1,})", 7, "looking for beginning of object key string"},
      {R"({"a" 1})", 5, "after object key"},
      {R"({"a":1 "b":2})", 7, "after object key:value pair"},
      {"[1 2]", 3, "after array element"},
      {"[01]", 2, "after array element"},
      {"\"a\x01\"", 2, "in string literal"},
      {R"("\x")", 2, "in string escape code"},
      {R"("\u12g4")", 5, "in \\u hexadecimal character escape"},
      {"-a", 1, "in numeric literal"},
      {"1.e", 2, "after decimal point in numeric literal"},
      {"1e+x", 3, "in exponent of numeric literal"},
      {"trUe", 2, "in literal true (expecting 'u')"},
      {"fals", END, "in literal false (expecting 'e')"},
      {"nulL", 3, "in literal null (expecting 'l')"},
      {"-", END, "in numeric literal"},
      {"\"\\u00", END, "in \\u hexadecimal character escape"},
      {"\"\\", END, "in string escape code"},
      {"", END, ""},
      {" [1, {\"a\":", END, ""},
      {"\"abc", END, ""},
  };
  for (const auto& c : cases) {
    ScanResult r = ScanValue(c.text, 0);
    ASSERT_TRUE(r.fault.has_value()) << c.text;
    // A fault's place can equal the size of the text, as with "fals", where it is 4; it must not
    // be used as an index without a check.
    EXPECT_EQ(r.fault->at, c.at == END ? c.text.size() : c.at) << c.text;
    EXPECT_EQ(r.fault->context, c.context) << c.text;
  }
}

TEST(ScanFaultTest, TextMustEndAfterItsValue) {
  EXPECT_FALSE(CheckText(" {} \n").has_value());
  auto fault = CheckText("{} x");
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->at, 3u);
  EXPECT_EQ(fault->context, "after top-level value");
  EXPECT_EQ(CheckText("1 2")->at, 2u);
  EXPECT_EQ(CheckText("[")->at, 1u);  // the value's own fault comes first
}

// Without a second argument CheckText sets no limit, which the last line shows with 101 levels.
TEST(ScanFaultTest, DepthIsBoundedOnlyWhenAsked) {
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(CheckText(ok, 100).has_value());
  // The text has 101 levels under a limit of 100. The fault is at the bracket that opens level
  // 101, which is offset 100.
  auto fault = CheckText("[" + ok + "]", 100);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->at, 100u);
  EXPECT_EQ(fault->context, "exceeded max depth");
  // An empty container is a level too, and objects count alike.
  EXPECT_EQ(CheckText("[[]]", 1)->at, 1u);
  EXPECT_EQ(CheckText(R"({"a":{}})", 1)->at, 5u);
  EXPECT_FALSE(CheckText(R"([1,{"a":[]}])", 3).has_value());
  EXPECT_FALSE(CheckText("[" + ok + "]").has_value());
}

struct Child {
  std::string key;
  std::string value;
  bool operator==(const Child&) const = default;
};

std::vector<Child> Children(std::string_view text, std::size_t& close) {
  std::vector<Child> out;
  // The walk starts at the opening bracket, so leading space is skipped first.
  ChildWalk walk(text, SkipSpace(text, 0));
  while (auto c = walk.Next())
    out.push_back({std::string(c->key), std::string(text.substr(c->begin, c->end - c->begin))});
  // Close is asked for only after Next has run out. It gives the offset of the closing bracket
  // itself, not the one after it: for " [ ] " that is 3.
  close = walk.Close();
  return out;
}

// Keys come out as raw tokens, quotes and escapes included, and are empty for array elements.
// Repeated names are visited one by one, and brackets inside strings do not end a child.
TEST(ChildWalkTest, VisitsEachMemberAndElementInTextOrder) {
  struct {
    std::string_view text;
    std::vector<Child> children;
    std::size_t close;
  } cases[] = {
      {"{}", {}, 1},
      {" [ ] ", {}, 3},
      {R"({"a":1,"a":[2, {"}":"]"}],"b\"" : "x" })",
       {{R"("a")", "1"}, {R"("a")", R"([2, {"}":"]"}])"}, {R"("b\"")", R"("x")"}},
       38},
      {"[\ttrue ,\n-1.5e3, null,{} ]", {{"", "true"}, {"", "-1.5e3"}, {"", "null"}, {"", "{}"}}, 25},
  };
  for (const auto& c : cases) {
    std::size_t close = 0;
    EXPECT_EQ(Children(c.text, close), c.children) << c.text;
    EXPECT_EQ(close, c.close) << c.text;
  }
}

// Children ahead of the break are still handed out. The name "b" has no value, so it is not
// visited, and Next then gives nothing, just as at a regular end.
TEST(ChildWalkTest, StopsAtTextThatIsNotWellFormed) {
  std::size_t close = 0;
  EXPECT_EQ(Children(R"({"a":1,"b":)", close), (std::vector<Child>{{R"("a")", "1"}}));
  EXPECT_EQ(Children("[1, x]", close), (std::vector<Child>{{"", "1"}}));
}

TEST(UnquoteTest, KeysAndStringsReadAsTheDecoderReadsThem) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string_view token;
    std::string text;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\\/\n\u00e9")", "a\"b\\/\n\xC3\xA9"},
      {R"("\ud800x")", R + "x"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Without escapes the bytes stand as they are; with them the decoder
      // replaces invalid UTF-8 too.
      {"\"\xFF\"", "\xFF"},
      {"\"\xFF\\n\"", R + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unquote(c.token), c.text) << c.token;
  EXPECT_TRUE(NameIs(R"("result")", "result"));
  EXPECT_TRUE(NameIs(R"("res\u0075lt")", "result"));
  EXPECT_FALSE(NameIs(R"("Result")", "result"));
  EXPECT_FALSE(NameIs(R"("result ")", "result"));
}

}  // namespace
}  // namespace relay
