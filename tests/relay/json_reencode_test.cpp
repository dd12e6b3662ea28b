#include "relay/json_reencode.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "relay/json_codec.h"

namespace relay {
namespace {

namespace json = boost::json;

// The one-pass path must give what decoding and encoding give, byte for
// byte, and fail where decoding fails.
void ExpectSameAsDecodeEncode(std::string_view text) {
  auto decoded = Decode(text);
  auto reencoded = Reencode(text);
  ASSERT_EQ(reencoded.Ok(), decoded.Ok()) << text << ": " << reencoded.error.value_or(decoded.error.value_or(""));
  if (decoded.Ok()) {
    EXPECT_EQ(reencoded.value, Encode(decoded.value)) << text;
  }
}

std::string Nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

const std::vector<std::string>& TrickyTexts() {
  static const std::vector<std::string> texts = {
      // Members to sort and duplicates, the last one winning, at several depths.
      R"({"b":1,"a":2,"B":3})",
      R"({"a":1,"a":2})",
      R"({"a":{"y":1,"x":2},"b":2,"a":{"d":[{"z":0,"z":1,"c":{"q":1,"p":2,"q":3}}]}})",
      R"([{"k":1,"k":2,"j":0},{"k":3,"j":1,"k":4},[{"b":1,"a":1,"b":{"b":2,"a":0}}]])",
      R"({"z":{"y":{"x":{"w":1,"v":2},"u":3},"t":4},"s":5})",
      // Objects repeating their names (and ones that differ only late in a long name).
      R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"c":6},{"b":7,"a":8,"a":9},{"a":0,"b":0}])",
      R"([{"nameXXXXXc":1,"nameXXXXXa":2,"nameXXXXXb":3},{"nameXXXXXc":1,"nameXXXXXb":2,"nameXXXXXa":3}])",
      R"([{"b":1,"a":2,"a\u0000":3},{"b":1,"a\u0000":2,"a":3}])",
      R"([{"b":1,"ab":2,"a":3},{"b":1,"a\u0062":2,"a":3}])",
      // Names ordered by their decoded bytes, not their escaped text.
      R"({"<":1,";":2,"=":3,"\u0000":4,"\"":5,"\\":6,"\u00e9":7,"~":8,"":9})",
      R"({"aaaaaaaa":1,"aaaaaaaa\u0000":2,"aaaaaaa":3,"aaaaaaaab":4,"aaaaaaaaa":5})",
      // Strings: escapes, unicode escapes, lone surrogates, invalid UTF-8.
      R"("<script>&</script>")",
      R"("a\/b\"\\\n\t\u0001\u007f")",
      R"(["\u00e9\u2028\u2029","\ud83d\ude00","\uD834\uDD1E"])",
      R"(["\ud800","\udc00x","\ud800\u0041","\ud800\ud800\udc00","\\ud800"])",
      R"({"\udfff":1,"\ud800":2,"a":"\ud800"})",
      R"(["\ud800",])",
      "\"a\xFF"
      "b\"",
      "\"\xE2\x82\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\\n\"",
      "{\"k\xFF\":1,\"k\xFE\":2,\"k\":3}",
      "{\"\xE2\x80\xA8\":1,\"x\xC3\":\"\xC3\"}",
      // Numbers at the edges of the writer's forms and of the double range.
      "[-0,0,0.0,-0.0,1e21,1e20,1e-7,1e-6,0.000001,0.0000001,5e-324,1e-400,-1e-400]",
      "[999999999999999900000,123456789012345,1234567890123456,9007199254740993,12345678901234567890]",
      "[1.5,-33.5,100.0,2.50,0.1,0.30000000000000004,-2.2250738585072011e-308,1.7976931348623157e308]",
      "[1E+2,1e0,123e-20,1.5e300,0.1e1,-4257174920518985692e35,1.000000000000000000001]",
      "1e400",
      "[1,-1e999]",
      "{\"a\":1,\"b\":1E309}",
      "123456.000",
      // White space, trailing data, empty text, byte-order mark, other faults.
      " \n[ true , false , null ]\t\r",
      "",
      " ",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "1 2",
      "[1,]",
      R"({"a":1,})",
      "/*c*/1",
      "{",
      R"({"a")",
      "nul",
      "01",
      "\"a\x01\"",
      R"("\x")",
      "{}",
      "[]",
      "null",
      R"("")",
      // Nesting at and over the limit.
      Nested(MAX_DEPTH, "[", "", "]"),
      Nested(MAX_DEPTH + 1, "[", "", "]"),
      Nested(MAX_DEPTH - 1, R"({"b":0,"a":)", "1", "}"),
      Nested(MAX_DEPTH, R"({"a":)", "1", "}"),
      Nested(MAX_DEPTH + 1, R"({"a":)", "1", "}"),
      // Long strings and names with escapes, which the parser hands over in parts.
      "[\"" + std::string(5000, 'a') + "\\n" + std::string(5000, 'b') + "\xE2\x82\"," + "\"" + std::string(4094, 'c') +
          "\\u00e9\xC3\xA9\\ud800\"]",
      "{\"" + std::string(4095, 'k') + "\\t\xFF\":1,\"" + std::string(4095, 'k') + "\":2,\"k\":{\"" +
          std::string(9000, 'n') + "\\\"\":true}}",
      "[\"" + std::string(4000, 'd') + std::string(200, '<') + "\xF0\x9F\x98\x80\"]",
      // Values under names that the hiding test below picks.
      R"({"a":"s","ab":1.5,"b":{"a":true,"c":[1,"x",{"a":null}]},"a":[{"a":{}}],"ca":false,"c":"n"})",
  };
  return texts;
}

TEST(Reencode, AgreesWithDecodeAndEncode) {
  for (const auto& text : TrickyTexts()) ExpectSameAsDecodeEncode(text);
}

bool NameHoldsA(std::string_view name) { return name.find('a') != std::string_view::npos; }

// The hiding as done on a decoded value.
void HideInValue(json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      const json::value& m = kv.value();
      if (NameHoldsA(kv.key()) && (m.is_string() || m.is_number() || m.is_bool()))
        kv.value() = "*";
      else
        HideInValue(kv.value());
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) HideInValue(e);
  }
}

// Every tricky text, hidden by `check` (which picks what NameHoldsA picks),
// as the hiding on the decoded value gives it.
void ExpectHiddenAsInTheDecodedValue(HiddenName check) {
  for (const auto& text : TrickyTexts()) {
    auto decoded = Decode(text);
    auto hidden = Reencode(text, check);
    ASSERT_EQ(hidden.Ok(), decoded.Ok()) << text;
    if (!decoded.Ok()) continue;
    HideInValue(decoded.value);
    EXPECT_EQ(hidden.value, Encode(decoded.value)) << text;
  }
}

TEST(Reencode, HidesPickedMembersAsInTheDecodedValue) { ExpectHiddenAsInTheDecodedValue(NameHoldsA); }

TEST(Reencode, MovesALargeMemberWithinTheText) {
  // One member holds most of the object; it moves in place while the
  // others go round it, on either side, with duplicates dropped.
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += (i ? "," : "") + std::string(R"({"y":"v<","x":-1.50})");
  big += "]";
  const std::string texts[] = {
      R"({"m":)" + big + R"(,"z":1,"a":2,"zz":{"q":1,"p":2}})",
      R"({"z":1,"a":)" + big + R"(,"b":{"d":1,"c":2},"a":3,"a":)" + big + "}",
      R"([0,{"b":)" + big + R"(,"a":"first"}])",
  };
  for (const auto& text : texts) ExpectSameAsDecodeEncode(text);
}

// The name check runs inside a pass; one that starts a pass of its own
// must leave the outer pass's open objects and members as they were.
bool NameHoldsAAfterAPassOfItsOwn(std::string_view name) {
  auto inner = Reencode(R"({"d":[{"c":1,"b":2}],"a":{"z":0,"y":[]}})");
  EXPECT_TRUE(inner.Ok());
  EXPECT_EQ(inner.value, R"({"a":{"y":[],"z":0},"d":[{"b":2,"c":1}]})");
  return NameHoldsA(name);
}

TEST(Reencode, APassInsideAnotherKeepsToItself) { ExpectHiddenAsInTheDecodedValue(NameHoldsAAfterAPassOfItsOwn); }

TEST(Reencode, WritesTheSortedCompactForm) {
  auto r = Reencode(R"( {"b" : [1.50, "<"], "a" : {"d":null,"c":true}, "b2":-0.0} )");
  ASSERT_TRUE(r.Ok()) << r.error.value_or("");
  EXPECT_EQ(r.value, R"({"a":{"c":true,"d":null},"b":[1.5,"\u003c"],"b2":-0})");
  EXPECT_FALSE(Reencode("[1e999]").Ok());
  EXPECT_FALSE(Reencode("{\"a\":1} x").Ok());
}

}  // namespace
}  // namespace relay
