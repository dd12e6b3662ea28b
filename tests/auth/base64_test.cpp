#include "auth/base64.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(Base64Test, StandardEncodingFollowsTheRfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (auto [in, out] : vectors) EXPECT_EQ(EncodeB64(in), out) << in;
}

TEST(Base64Test, UrlSafeEncodingDropsPaddingAndRoundTrips) {
  EXPECT_EQ(EncodeB64Url("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(EncodeB64Url("fo"), "Zm8");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto back = DecodeB64Url(EncodeB64Url(all.substr(0, n)));
    ASSERT_TRUE(back.Ok()) << n << ": " << *back.error;
    EXPECT_EQ(back.value, all.substr(0, n));
  }
  // Padding that is already there is accepted too.
  EXPECT_EQ(DecodeB64Url("Zm8=").value, "fo");
}

TEST(Base64Test, DecodeFailuresNameTheByteOfThePaddedText) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"ab*d", 2},     // not in the alphabet
      {"ab+d", 2},     // standard alphabet symbol
      {"abcde", 5},    // one symbol too many: "abcde===" breaks at the first "="
      {"a", 1},        // "a===": padding after one symbol
      {"Zm8=Zm8", 4},  // data after padding
      {"Zg=a", 2},     // single "=" where "==" belongs: the first one is named
      {"ab cd", 2},    // blanks are not skipped
  };
  for (auto [in, at] : cases) {
    auto r = DecodeB64Url(in);
    ASSERT_FALSE(r.Ok()) << in;
    EXPECT_EQ(*r.error, "illegal base64 data at input byte " + std::to_string(at)) << in;
  }
}

}  // namespace
}  // namespace auth
