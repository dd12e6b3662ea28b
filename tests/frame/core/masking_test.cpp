#include "frame/core/masking.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace frame {
namespace {

TEST(IsMaskedName, MatchesListIgnoringCaseAndUnderscores) {
  for (const char* name :
       {"password", "PassWord", "pass_word", "_p_w_d_", "pwd", "SecurityAnswer", "security_code", "access_token",
        "AccessToken", "token", "ZTOKEN", "gatex_token", "sid", "SID", "service_key"}) {
    EXPECT_TRUE(IsMaskedName(name)) << name;
  }
  for (const char* name : {"passwd", "user", "tokens", "sid2", "", "pass word", "pass-word", "security"}) {
    EXPECT_FALSE(IsMaskedName(name)) << name;
  }
}

TEST(MaskQuery, ReplacesOnlyMaskedValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a=1", "a=1"},
      {"token=abc", "token=*"},
      {"user=bob&password=s3cr%20t", "user=bob&password=*"},
      {"b=2&Access_Token=x=y&a=1", "b=2&Access_Token=*&a=1"},  // order and other params untouched
      {"sid=1&sid=2", "sid=*&sid=*"},
      {"token", "token=*"},                         // bare name: its empty value is masked
      {"a=1&&token=&b=%zz", "a=1&&token=*&b=%zz"},  // raw text kept, malformed escape included
      {"pass%5Fword=x&b=2", "pass%5Fword=*&b=2"},   // name compared after decoding
      {"to%6Ben=q", "to%6Ben=*"},
      {"password+=x", "password+=x"},  // "+" decodes to a space: another name
      {"q=a+b%26c&pwd=x", "q=a+b%26c&pwd=*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskQuery(in), want) << in;
}

TEST(MaskUri, MasksQueryPartOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "/a/b"},
      {"/token=abc", "/token=abc"},
      {"/api?token=abc", "/api?token=*"},
      {"/api?", "/api?"},
      {"/pelix/api/v1/clients?page=1&limit=10", "/pelix/api/v1/clients?page=1&limit=10"},
      // Handlers read the query to the end of the target, "#" included.
      {"/p?x=1&ztoken=z#frag", "/p?x=1&ztoken=*"},
      {"/ws?a=1#&token=abc", "/ws?a=1#&token=*"},
      {"/p?next=/q?token=1", "/p?next=/q?token=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUri(in), want) << in;
}

}  // namespace
}  // namespace frame
