/*
 * Exercises the JSON decoder and encoder as a pair: text goes through Decode, the resulting value
 * through Encode, and the output is compared with one canonical form that has sorted keys, no
 * spaces and shortest numbers. Further tests fix what Decode refuses, how it repairs broken UTF-8
 * and lone surrogates, and how deep nesting may go. Number handling is checked against strtod and
 * std::to_chars on pseudo-random input with fixed seeds, so a failing case comes back on the next
 * run.
 */
#include "relay/json_codec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace relay {
namespace {

namespace json = boost::json;

std::string ReEncode(std::string_view text) {
  auto r = Decode(text);
  EXPECT_TRUE(r.Ok()) << text << ": " << r.error.value_or("");
  return Encode(r.value);
}

struct Case {
  std::string in;
  std::string out;
};

class ReEncodeTest : public testing::TestWithParam<Case> {};

TEST_P(ReEncodeTest, WritesCompactSortedShortest) { EXPECT_EQ(ReEncode(GetParam().in), GetParam().out); }

// Keys sort by byte value: B (0x42) precedes a (0x61), and é, whose first UTF-8 byte is 0xC3,
// follows z (0x7A). For a repeated key the last value wins, even when its type differs from the
// first.
INSTANTIATE_TEST_SUITE_P(Structure, ReEncodeTest,
                         testing::Values(Case{R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
                                         Case{R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":null})",
                                              R"({"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}})"},
                                         Case{" \n[ true , false , null ]\t\r", "[true,false,null]"},
                                         Case{R"({"a":1,"a":2})", R"({"a":2})"},
                                         Case{R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
                                         Case{R"({"é":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
                                         Case{"{}", "{}"}, Case{"[]", "[]"}, Case{"null", "null"},
                                         Case{R"("")", R"("")"}));

INSTANTIATE_TEST_SUITE_P(Strings, ReEncodeTest,
                         testing::Values(Case{R"("<script>&</script>")",
                                              R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
                                         Case{R"("a\/b\"\\\n\t\u0001")", R"("a/b\"\\\n\t\u0001")"},
                                         Case{R"("\u00e9\u2028")", "\"\xC3\xA9\\u2028\""},
                                         Case{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""}));

// Exponent form is used below 1e-6 and from 1e21 on. Digits beyond double precision are lost:
// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992. Large plain numbers show their shortest digits padded with zeros, as in
// 12345678901234567000. Underflow is accepted, so 1e-400 becomes 0.
INSTANTIATE_TEST_SUITE_P(Numbers, ReEncodeTest,
                         testing::Values(Case{"0.0000001", "1e-7"}, Case{"1e21", "1e+21"}, Case{"123456.0", "123456"},
                                         Case{"100.0", "100"}, Case{"0", "0"}, Case{"-0", "-0"}, Case{"0.0", "0"},
                                         Case{"1.5e-7", "1.5e-7"}, Case{"0.000001", "0.000001"},
                                         Case{"1e20", "100000000000000000000"},
                                         Case{"999999999999999900000", "999999999999999900000"}, Case{"0.1", "0.1"},
                                         Case{"-2.50", "-2.5"}, Case{"12345678901234567890", "12345678901234567000"},
                                         Case{"9007199254740993", "9007199254740992"}, Case{"-1E+2", "-100"},
                                         Case{"1.7976931348623157e308", "1.7976931348623157e+308"},
                                         Case{"5e-324", "5e-324"}, Case{"1e-400", "0"}, Case{"123e-20", "1.23e-18"},
                                         Case{"1.5e300", "1.5e+300"},
                                         // Correct rounding where the library's own conversion is off by one unit.
                                         Case{"2.2250738585072011e-308", "2.225073858507201e-308"},
                                         Case{"-4257174920518985692e35", "-4.257174920518986e+53"},
                                         Case{"0.30000000000000004", "0.30000000000000004"}));

// Strict JSON is expected: a byte order mark, comments, trailing commas, a second value and a raw
// control character inside a string are refused. A number too large for a double, such as 1E400,
// is an error and does not become infinity. A failure must also carry a non-empty error text.
TEST(DecodeTest, RejectsAnythingButOneValue) {
  for (std::string text : {"",
                           " \n",
                           "\xEF\xBB\xBF{}",
                           "1 2",
                           "{} {}",
                           "[1,]",
                           R"({"a":1,})",
                           "/*c*/1",
                           "// c\n1",
                           "1E400",
                           "-1e999",
                           "{",
                           R"({"a")",
                           "nul",
                           "'a'",
                           "01",
                           "[1 2]",
                           "<html></html>",
                           "NaN",
                           "\"a\x01\"",
                           R"("\x")",
                           R"({"a" 1})",
                           "+1",
                           ".5",
                           "1."}) {
    auto r = Decode(text);
    EXPECT_FALSE(r.Ok()) << text;
    EXPECT_TRUE(r.error.has_value() && !r.error->empty()) << text;
  }
}

// Integers are stored as doubles as well, so code reading decoded values must not expect an int64
// kind. 18446744073709551615 is 2^64 - 1, which a double can't hold, and it rounds up to 2^64.
TEST(DecodeTest, AllNumbersBecomeDoubles) {
  auto r = Decode(R"([1, -7, 18446744073709551615, 2.5])");
  ASSERT_TRUE(r.Ok());
  for (const json::value& v : r.value.as_array()) EXPECT_TRUE(v.is_double()) << v;
  EXPECT_EQ(r.value.as_array()[2].get_double(), 18446744073709551616.0);
}

TEST(DecodeTest, DuplicateMembersKeepOneKey) {
  auto r = Decode(R"({"k":1,"x":0,"k":2,"k":3})");
  ASSERT_TRUE(r.Ok());
  const json::object& o = r.value.as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("k").as_double(), 3.0);
}

// The kind is tested first because get_string does not check it and must not be called on another
// kind; the marker text then makes the caller's comparison fail.
std::string DecodedString(std::string_view text) {
  auto r = Decode(text);
  EXPECT_TRUE(r.Ok()) << text;
  if (!r.value.is_string()) return "<not a string>";
  return std::string(r.value.get_string().data(), r.value.get_string().size());
}

// Bytes of a malformed sequence get one U+FFFD (EF BF BD) apiece, so the truncated E2 82 yields
// two and F4 90 80 80 yields four. Valid sequences pass through unchanged. The first literal is
// split after \xFF because b is a hex digit and would be taken into the escape.
TEST(DecodeTest, InvalidUtf8BecomesOneReplacementPerByte) {
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + R + "b"},
      {"\"\xE2\x82\"", R + R},                  // truncated sequence
      {"\"\xED\xA0\x80\"", R + R + R},          // encoded surrogate
      {"\"\xC0\xAF\"", R + R},                  // overlong
      {"\"\xF4\x90\x80\x80\"", R + R + R + R},  // above U+10FFFF
      {"\"\xC3\xA9\xE2\x82\xAC\"", "\xC3\xA9\xE2\x82\xAC"},
      {"\"\xE2\\n\"", R + "\n"},  // next to an escape
  };
  for (const auto& c : cases) EXPECT_EQ(DecodedString(c.in), c.out) << c.in;

  // Object keys are repaired in the same way as string values.
  auto r = Decode("{\"k\xFF\":1}");
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r.value.as_object().contains("k" + R));
}

TEST(DecodeTest, LoneSurrogateEscapesBecomeReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(DecodedString(R"("\ud800")"), R);
  EXPECT_EQ(DecodedString(R"("\udc00x")"), R + "x");
  EXPECT_EQ(DecodedString(R"("\ud800\u0041")"), R + "A");
  EXPECT_EQ(DecodedString(R"("\ud800\ud800\udc00")"), R + "\xF0\x90\x80\x80");
  EXPECT_EQ(DecodedString(R"("\\ud800")"), "\\ud800");  // an escaped backslash, no escape
  auto r = Decode(R"({"\udfff":"\uD834\uDD1E"})");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Encode(r.value), "{\"" + R + "\":\"\xF0\x9D\x84\x9E\"}");
  EXPECT_FALSE(Decode(R"(["\ud800",])").Ok());  // other faults still fail
}

// MAX_DEPTH levels pass and one more fails. Objects are held to the same depth as arrays, and the
// number inside the innermost object adds no level.
TEST(DecodeTest, NestingUpToMaxDepth) {
  std::string ok = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
  auto r = Decode(ok);
  ASSERT_TRUE(r.Ok()) << r.error.value_or("");
  EXPECT_EQ(Encode(r.value), ok);
  std::string deep = "[" + ok + "]";
  EXPECT_FALSE(Decode(deep).Ok());
  std::string objects;
  for (std::size_t i = 0; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  objects += "1" + std::string(MAX_DEPTH, '}');
  EXPECT_TRUE(Decode(objects).Ok());
}

// Integers built in code, unlike decoded ones, keep their full digits up to the 64-bit limits.
// Infinity and NaN have no JSON form and are written as null.
TEST(EncodeTest, IntegersAndNonFiniteValues) {
  EXPECT_EQ(Encode(json::value(std::int64_t{-5})), "-5");
  EXPECT_EQ(Encode(json::value(std::int64_t{INT64_MIN})), "-9223372036854775808");
  EXPECT_EQ(Encode(json::value(std::uint64_t{UINT64_MAX})), "18446744073709551615");
  EXPECT_EQ(Encode(json::value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(Encode(json::value(std::nan(""))), "null");
  std::string out = "x";
  Encode(out, json::value(true));
  EXPECT_EQ(out, "xtrue");
}

TEST(EncodeTest, AppendsToExistingText) {
  json::value v = {{"b", json::array{1.5, "s"}}, {"a", nullptr}};
  std::string out = "[";
  Encode(out, v);
  EXPECT_EQ(out, R"([{"a":null,"b":[1.5,"s"]})");
}

// The integers in tags are doubles after decoding, yet the text stays equal because values this
// small are exact in a double. The size check makes sure the document exceeds 1 MiB.
TEST(EncodeTest, LargeDocumentRoundTrips) {
  json::array items;
  for (int i = 0; i < 20000; ++i) {
    items.push_back({{"name", "client-" + std::to_string(i)},
                     {"mac", "aa:bb:cc:dd:ee:ff"},
                     {"rssi", -40.5 - i % 30},
                     {"online", i % 2 == 0},
                     {"tags", json::array{"<a>", i}}});
  }
  std::string text = Encode(json::value(std::move(items)));
  ASSERT_GT(text.size(), 1u << 20);
  EXPECT_EQ(ReEncode(text), text);
}

// Shortest digits of d as std::to_chars gives them, without sign, point and
// exponent, and the same for our output.
std::string DigitsOf(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Leading zeros come from small plain numbers: 0.0000015 collects 00000015 and is cut to 15.
  // Trailing zeros go too, so 2000 and 2e+03 both give 2, and a text of zeros gives a single 0.
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

TEST(DoubleTest, RandomDoublesRoundTripInShortestForm) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // Raw bit patterns mostly have huge or tiny exponents. Even rounds are remapped to 0.5 to 1.5
    // times a power of two from 2^-80 to 2^79, roughly 1e-24 to 1e24, which spans both limits of
    // plain notation.
    if (i % 2 == 0) d = std::ldexp(std::fmod(std::fabs(d), 1.0) + 0.5, static_cast<int>(rng() % 160) - 80);
    std::string out;
    AppendDouble(out, d);
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    char ref[64];
    auto res = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific);
    // std::to_chars adds no terminator, so res.ptr marks the end of the reference text.
    ASSERT_EQ(DigitsOf(out), DigitsOf(std::string_view(ref, res.ptr - ref))) << out;
    double a = std::fabs(d);
    // These limits must match those of AppendDouble: 1e-6 itself is still plain, 1e21 already
    // takes an exponent.
    bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    ASSERT_EQ(out.find('e') == std::string::npos, plain) << out;
    if (!plain) {
      std::size_t e = out.find('e');
      ASSERT_TRUE(out[e + 1] == '+' || out[e + 1] == '-') << out;
      // The exponent carries a sign but no padding, so 1e-7 and not the 1e-07 that std::to_chars
      // gives.
      ASSERT_NE(out[e + 2], '0') << out;
    }
    auto back = Decode(out);
    ASSERT_TRUE(back.Ok()) << out;
    ASSERT_EQ(back.value.get_double(), d) << out;
  }
}

TEST(DoubleTest, DecodingIsCorrectlyRounded) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    int digits = 1 + static_cast<int>(rng() % 25);
    // The first digit is 1 to 9 because Decode refuses a leading zero, as in 01.
    text.push_back(static_cast<char>('1' + rng() % 9));
    for (int k = 1; k < digits; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
    // Exponents run from -330 to 309, so with up to 25 digits the values reach past both ends of
    // the double range. Overflow must be refused, while underflow must give the same value as
    // strtod.
    text += "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    double expected = std::strtod(text.c_str(), nullptr);
    auto r = Decode(text);
    if (std::isinf(expected)) {
      EXPECT_FALSE(r.Ok()) << text;
      continue;
    }
    ASSERT_TRUE(r.Ok()) << text;
    ASSERT_EQ(r.value.get_double(), expected) << text;
  }
}

// Very large and very small values are written out in full, 1e21 as a 1 followed by 21 zeros.
// Infinity gives +Inf here, where Encode writes null, so that output is not valid JSON.
TEST(AppendPlainDecimalTest, NeverUsesExponent) {
  struct {
    double in;
    const char* out;
  } cases[] = {{2.5, "2.5"},
               {2000, "2000"},
               {1e-7, "0.0000001"},
               {-1.5e-7, "-0.00000015"},
               {1e21, "1000000000000000000000"},
               {0, "0"},
               {1.0 / 3, "0.3333333333333333"},
               {std::numeric_limits<double>::infinity(), "+Inf"}};
  for (const auto& c : cases) {
    std::string out;
    AppendPlainDecimal(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace relay
