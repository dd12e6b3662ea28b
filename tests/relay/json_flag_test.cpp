/*
 * Checks how SetFlag puts a true isHUBAPP member into the result object of a JSON body and which
 * bodies it refuses. In the table tests the changed text is decoded and encoded again, so spacing
 * and member order don't affect the comparison. The depth test compares raw text instead, since
 * the decoder refuses nesting that deep.
 */
#include "relay/json_flag.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/json_codec.h"

namespace relay {
namespace {

struct FlagCase {
  std::string body;
  // Empty text can stand for failure because an encoded JSON value has at least one character.
  std::string answer;  // re-encoded changed body; empty when the set fails
};

class SetFlagTest : public testing::TestWithParam<FlagCase> {};

TEST_P(SetFlagTest, FollowsTheFlagTable) {
  auto r = SetFlag(GetParam().body);
  if (GetParam().answer.empty()) {
    EXPECT_FALSE(r.Ok()) << r.value;
    EXPECT_FALSE(r.error.value_or("").empty());
    return;
  }
  ASSERT_TRUE(r.Ok()) << *r.error;
  auto decoded = Decode(r.value);
  ASSERT_TRUE(decoded.Ok()) << r.value;
  EXPECT_EQ(Encode(decoded.value), GetParam().answer) << r.value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetFlagTest,
    testing::Values(FlagCase{R"({"a":1})", R"({"a":1,"result":{"isHUBAPP":true}})"},
                    FlagCase{" { } ", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{R"({"result":{"x":1}})", R"({"result":{"isHUBAPP":true,"x":1}})"},
                    FlagCase{R"({"result":{ }})", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{R"({"result":{"isHUBAPP":false,"y":[1]}})", R"({"result":{"isHUBAPP":true,"y":[1]}})"},
                    FlagCase{R"({"result":"text","z":0})", R"({"result":{"isHUBAPP":true},"z":0})"},
                    FlagCase{R"({"result":5})", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{R"({"result":false})", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{R"({"result": null })", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{R"({"result":[1,2]})", ""}, FlagCase{"[1]", ""}, FlagCase{" [] ", ""},
                    FlagCase{R"("text")", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{" 3 ", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{"true", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{"null", R"({"result":{"isHUBAPP":true}})"}, FlagCase{"not json", ""}, FlagCase{"", ""},
                    // Members deeper in the body are never touched.
                    FlagCase{R"({"data":{"result":1}})", R"({"data":{"result":1},"result":{"isHUBAPP":true}})"},
                    // Only the first top-level result is changed; decoding keeps the last.
                    FlagCase{R"({"result":{"a":1},"result":{"b":2}})", R"({"result":{"b":2}})"},
                    FlagCase{R"({"result":[1],"result":{"b":2}})", ""},
                    FlagCase{R"({"result":{"isHUBAPP":1,"isHUBAPP":2}})", R"({"result":{"isHUBAPP":2}})"},
                    FlagCase{R"({"res\u0075lt":{"a":"}"}})", R"({"result":{"a":"}","isHUBAPP":true}})"},
                    FlagCase{R"({"result":{"isH\u0055BAPP":0}})", R"({"result":{"isHUBAPP":true}})"},
                    FlagCase{" {\t\"result\"\n:\r{ \"a\" : 1 }\n} ", R"({"result":{"a":1,"isHUBAPP":true}})"},
                    FlagCase{R"({"result":{}} x)", ""}, FlagCase{"\f{}", ""}, FlagCase{R"({"result":01})", ""}));

// The flag is set on the raw text, so nesting the decoder refuses is no bar.
TEST(FlagDepthTest, DeepMembersAreSkippedNotRefused) {
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  auto r = SetFlag(R"({"d":)" + deep + R"(,"result":{}})");
  ASSERT_TRUE(r.Ok()) << *r.error;
  // The text around the insertion must stay byte for byte the same, with the flag written inside
  // the empty object.
  EXPECT_EQ(r.value, R"({"d":)" + deep + R"(,"result":{"isHUBAPP":true}})");
  // An array under result is refused at this depth just as [1,2] is in the table.
  EXPECT_FALSE(SetFlag(R"({"result":)" + deep + "}").Ok());
}

}  // namespace
}  // namespace relay
