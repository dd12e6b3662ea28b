/*
 * Checks a reader that follows a dotted path through a JSON text and gives the value there as
 * text, together with the validity check for whole bodies. Tables of bodies, paths and expected
 * texts cover value forms, path steps, malformed input and extreme nesting. No value means that
 * the path leads nowhere or the body is invalid, while a JSON null gives an empty text.
 */
#include "host/json_path.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// The step 0 picks the first element when local_fw_info is an array.
constexpr std::string_view FW_PATH = "result.local_fw_info.0.fw_ver";

// The value is inserted raw, so a string must bring its own quotes. The second element holds
// another version, so that reading the wrong one shows.
std::string FirmwareBody(std::string_view fwVer) {
  return R"({"error_code":0,"result":{"local_fw_info":[{"model":"x","fw_ver":)" + std::string(fwVer) +
         R"(},{"fw_ver":"9.9.9"}]}})";
}

// Strings are decoded, while objects and arrays come back exactly as written, spaces included.
// Numbers with a fraction or exponent are rewritten in plain decimal, 2.50 as 2.5 and 2e3 as 2000,
// but plain integers keep their digits however long they are.
TEST(JsonPathTest, TextFormOfEachKindOfValue) {
  struct {
    std::string_view raw;
    std::string_view text;
  } cases[] = {
      {R"("1.2.3")", "1.2.3"},
      {R"("a\"b\u00e9\n")", "a\"b\xC3\xA9\n"},
      {"2.50", "2.5"},
      {"2e3", "2000"},
      {"1E-7", "0.0000001"},
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"1e21", "1000000000000000000000"},
      {"12", "12"},
      {"-12", "-12"},
      {"-0", "-0"},
      {"12345678901234567890123", "12345678901234567890123"},  // as written
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"({ "b" : [1, 2.50 ] , "a":"x" })", R"({ "b" : [1, 2.50 ] , "a":"x" })"},
      {"[ ]", "[ ]"},
  };
  for (const auto& c : cases) {
    auto got = TextAt(FirmwareBody(c.raw), FW_PATH);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.text) << c.raw;
  }
}

// An index past the end, a negative or non-numeric step into an array and a step into a plain
// value all give no value.
TEST(JsonPathTest, PathSteps) {
  struct {
    std::string_view body;
    std::string_view path;
    std::optional<std::string> text;
  } cases[] = {
      // A numeric step names a member of an object.
      {R"({"result":{"local_fw_info":{"0":{"fw_ver":"4.5"}}}})", FW_PATH, "4.5"},
      {R"({"result":{"local_fw_info":[]}})", FW_PATH, std::nullopt},
      {R"({"result":{"local_fw_info":[{"fw":"1"}]}})", FW_PATH, std::nullopt},
      {R"({"result":{"local_fw_info":"1.2"}})", FW_PATH, std::nullopt},
      {R"({"result":null})", FW_PATH, std::nullopt},
      {R"({"result":{"local_fw_info":[{"fw_ver":null}]}})", FW_PATH, ""},
      {R"([10, 20, [30, 31]])", "2.1", "31"},
      {R"([10, 20])", "2", std::nullopt},
      {R"([10, 20])", "a", std::nullopt},
      {R"([10, 20])", "-1", std::nullopt},
      {R"({"a":{"b":1}})", "a.b.c", std::nullopt},
      // The first of duplicate members is the one read.
      {R"({"a":1,"a":2})", "a", "1"},
      // Escaped member names are matched by their content.
      {R"({"f\u0077_ver":"x"})", "fw_ver", "x"},
      {R"({"key":"\"}","k":[{"}":1}],"x":"found"})", "x", "found"},
      {" \n{\"a\" :\t\"b\" } ", "a", "b"},
      {"5", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TextAt(c.body, c.path), c.text) << c.body << " @ " << c.path;
}

// The whole body must be valid before anything is read: a trailing x) or a missing last brace
// hides even a value that stands complete before it.
TEST(JsonPathTest, InvalidBodyHasNoValues) {
  for (std::string_view body : {"", "busy", R"({"result":{"local_fw_info":[{"fw_ver":"1"}]}} x)",
                                R"({"result":{"local_fw_info":[{"fw_ver":"1"}]})", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(IsValidJson(body)) << body;
    EXPECT_EQ(TextAt(body, FW_PATH), std::nullopt) << body;
  }
  // Validity is a matter of grammar, so a number too large for a double still passes.
  EXPECT_TRUE(IsValidJson(" {\"a\":1E400} "));
  EXPECT_TRUE(IsValidJson("null"));
  // Form feed and vertical tab are not JSON white space, and a raw control byte inside a string is
  // refused.
  for (std::string_view body : {"\f{}", "{}\v", R"({"a":01})", R"({"a":[1,]})", R"({"a":"\x"})", "{\"a\":\"\x01\"}"}) {
    EXPECT_FALSE(IsValidJson(body)) << body;
    EXPECT_EQ(TextAt(body, "a"), std::nullopt) << body;
  }
}

TEST(JsonPathTest, GrammarEdges) {
  // The UTF-8 bytes of the replacement character U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  struct {
    std::string body;
    std::string_view path;
    std::optional<std::string> text;
  } cases[] = {
      // Lone surrogates are valid text and read as the replacement character.
      {R"({"a":"\ud800x"})", "a", R + "x"},
      {R"({"\udc00":1,"b":"\ud800"})", "b", R},
      {"\t{\r\"a\"\n:\t[ 1 ,\n2 ]\r}\n", "a.1", "2"},
      {R"({"a":"\u0000"})", "a", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(TextAt(c.body, c.path), c.text) << c.body << " @ " << c.path;

  // Depth is no bar: the walk steps over nesting the decoder would refuse.
  std::string deep = std::string(100000, '[') + "\"in\"" + std::string(100000, ']');
  // The deep value stands before x, so the walk has to pass all 100000 levels to find it.
  std::string body = R"({"d":)" + deep + R"(,"x":"found"})";
  EXPECT_TRUE(IsValidJson(body));
  EXPECT_EQ(TextAt(body, "x"), "found");
  // Four steps of 0 take off four of the 100000 brackets on each side, leaving 99996.
  EXPECT_EQ(TextAt(body, "d.0.0.0.0"), std::string(99996, '[') + "\"in\"" + std::string(99996, ']'));
}

}  // namespace
}  // namespace host
