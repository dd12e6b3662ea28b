#include "relay/log_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

// Every secret value below holds "Zq", which nothing else does: no piece of
// a secret may pass.
constexpr std::string_view SECRET_MARK = "Zq";

TEST(MaskBodySecrets, BodiesThatDecodeAreMaskedMemberByMember) {
  struct Case {
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"access_token":"Zq1","user":"bob"})", R"({"access_token":"*","user":"bob"})"},
      {R"({"result":{"Refresh_Token":"Zq2","n":[{"newPassword":"Zq3"}]}})",
       R"({"result":{"Refresh_Token":"*","n":[{"newPassword":"*"}]}})"},
      {R"({"tokenTtl":86400,"token":null})", R"({"token":null,"tokenTtl":"*"})"},
      {R"({"acc\u0065ss_tok\u0065n":"Zq4"})", R"({"access_token":"*"})"},
      {R"({"message":"token expired"})", R"({"message":"token expired"})"},
      // Only scalars right under a secret name; the last of equal names counts.
      {R"({"tokens":["kept",{"id":1}],"Password":true,"token":{"x":"y","token_b":1.5}})",
       R"({"Password":"*","token":{"token_b":"*","x":"y"},"tokens":["kept",{"id":1}]})"},
      {R"({"token":"Zq6","token":{"a":1},"pwd":"x\/y","password":"Zq7","password":null})",
       R"({"password":null,"pwd":"x/y","token":{"a":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskBodySecrets(c.body), c.logged) << c.body;
}

TEST(MaskBodySecrets, BodiesWithoutSecretNamesPassUnchanged) {
  for (std::string_view body : {R"({"b":1,  "a":2})", "<html>oops</html>", "", R"({"cut":)"})
    EXPECT_EQ(MaskBodySecrets(body), body);
}

TEST(MaskBodySecrets, BodiesThatDoNotDecodeAreMaskedInTheirText) {
  struct Case {
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      // A number out of range, trailing text, two values.
      {R"({"access_token":"Zq1","n":1e999})", R"({"access_token":"*","n":1e999})"},
      {R"({"access_token" : "Zq\"2\\"} trailing)", R"({"access_token" : "*"} trailing)"},
      {R"({"password":"Zq3"}{"token":"Zq4"})", R"({"password":"*"}{"token":"*"})"},
      // Values that are no strings, and an escaped name.
      {R"({"pin_password": 1234Zq5, "x": 1,)", R"({"pin_password": *, "x": 1,)"},
      {R"({"gatex_t\u006fken":"Zq6",)", R"({"gatex_t\u006fken":"*",)"},
      // A stray quote before the member shifts where strings seem to begin.
      {R"(oops " {"refresh_token":"Zq7"})", R"(oops " {"refresh_token":"*"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskBodySecrets(c.body), c.logged) << c.body;
}

TEST(MaskBodySecrets, NoPieceOfASecretPassesWhereverTheBodyIsCut) {
  const std::string bodies[] = {
      R"({"error_code":0,"result":{"access_token":"Zq9Zq9Zq9","gatex_token":"ZqAZqA","user":{"password":"ZqB"}},"n":2})",
      R"([{"tokens":["a"],"id_token" : "Zq\u0041Zq\"Zq"}, {"Password":12345678901234567890Zq}])",
  };
  for (const auto& body : bodies) {
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      std::string logged = MaskBodySecrets(std::string_view(body).substr(0, cut));
      EXPECT_EQ(logged.find(SECRET_MARK), std::string::npos) << "cut at " << cut << ": " << logged;
      EXPECT_EQ(logged.find("Z"), std::string::npos) << "cut at " << cut << ": " << logged;
    }
  }
}

TEST(MayHoldSecrets, FindsEveryWordInAnyCaseAndPlace) {
  struct Case {
    std::string body;
    bool may;
  };
  const Case cases[] = {
      {"token", true},
      {"TOKEN", true},
      {"xxtoKen", true},
      {"passWORDxx", true},
      {R"({"a":1,"PassWord":2})", true},
      {"kkkktokkentoken", true},  // the search resumes after near misses
      {"tokn passwrd oken", false},
      {"toke", false},
      {"k", false},
      {"", false},
      {R"({"text":"plain"})", false},
      {R"({"a":"\/"})", true},  // an escape may spell a word
      // Long texts, searched another way.
      {std::string(100, 'x') + "ToKeN", true},
      {"PASSWORD" + std::string(100, 'w'), true},
      {std::string(100, 'k') + "TOKENS" + std::string(100, 'K'), true},
      {std::string(100, 'k') + "tokn toke pasword " + std::string(100, 'W'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayHoldSecrets(c.body), c.may) << c.body;
}

}  // namespace
}  // namespace relay
