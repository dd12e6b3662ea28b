/*
 * Tests AuthMiddleware from the outside: a request goes through its login handler or its token
 * guard, and the tests look at the answer, the log, the text for standard output and the values
 * left for the next handler. Signing in stores the issued token as the latest of that user name,
 * and the guard passes a token only if the codec accepts it and it is the stored one. Refusals
 * answer with status 200 and carry their code in the body. The last tests cover how the signing
 * key is made from an interface address and a salt.
 */
#include "auth/token_service.h"

#include <gtest/gtest.h>

#include <any>
#include <regex>

#include <boost/json/parse.hpp>

#include "auth/base64.h"
#include "host/command_runner.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "test_rig.h"

namespace auth {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using authtest::MakeToken;

// Shared by the service and MakeToken, so a test can make tokens whose signature is right but
// which the service never issued.
constexpr std::string_view KEY = "test-key-bytes";
constexpr std::string_view HOST_TOKEN = "host-ztoken-0123456789";
constexpr std::string_view FALLBACK_MAC = "A2:17:C9:3D:B1:76";

struct Request {
  // Keep the order of the fields: Login fills them by position, and designated initialisers must
  // follow the order of declaration.
  std::string target = "/pelix/api/v1/clients?page=1";
  std::vector<std::pair<std::string, std::string>> headers = {};
  http::verb method = http::verb::get;
};

struct Answer {
  int status = 0;
  std::string wwwAuthenticate;
  std::string body;
  // Parsed only when the next handler did not run; after a pass it stays null, and Code() and
  // Message() would throw.
  json::value json;
  bool passed = false;  // the next handler ran
  // Request-scoped values seen by the next handler.
  std::optional<User> user;
  std::optional<std::string> rawToken;
  std::optional<json::object> payload;

  std::int64_t Code() const { return json.at("error_code").as_int64(); }
  std::string Message() const { return std::string(json.at("error_message").as_string()); }
};

class TokenServiceTest : public ::testing::Test {
 protected:
  authtest::ManualClock clock;
  testsupport::CapturedLog logs;
  std::string out;  // standard output
  // The result of the next credential check. The authenticator reads it at each call, so a test
  // may change it after the service is built.
  frame::Result<User> identity = frame::Result<User>::Success(User{"admin", std::string(HOST_TOKEN), "", ""});
  // Has to stay the last member: Make() uses the clock, the log, out and identity, so the service
  // is built after them and destroyed before them.
  std::unique_ptr<AuthMiddleware> service = Make();

  std::unique_ptr<AuthMiddleware> Make() {
    Authenticator who = [this](frame::Context&) -> asio::awaitable<frame::Result<User>> { co_return identity; };
    return std::make_unique<AuthMiddleware>(AuthSettings{"Pelix", std::chrono::hours(24), "Pelix login"}, KEY, who,
                                            logs.Logger(), clock.Fn(), [this](std::string_view s) { out += s; });
  }

  // Puts the handler under test in front of a recorder named "next" and drives the chain to its
  // end. The recorder copies the context values into the answer and replies "relayed", so a test
  // can tell a pass from a refusal by passed and by the body.
  Answer Run(frame::NamedHandler handler, const Request& r) {
    auto header = frametest::MakeRequest(r.method, r.target, r.headers);
    asio::io_context ioc;
    frametest::FakeExchange exchange(ioc);
    std::string path = r.target.substr(0, r.target.find('?'));
    frame::Context ctx(exchange, header, path, "127.0.0.1");
    Answer a;
    frame::Chain chain = {std::move(handler), {"next", [&a](frame::Context& c) -> asio::awaitable<void> {
                                                 a.passed = true;
                                                 // any_cast throws on any other stored type, so these
                                                 // reads also pin the types that later handlers may
                                                 // rely on.
                                                 if (auto* v = c.Get("Pelix login")) a.user = std::any_cast<User>(*v);
                                                 if (auto* v = c.Get("JWT_TOKEN"))
                                                   a.rawToken = std::any_cast<std::string>(*v);
                                                 if (auto* v = c.Get("JWT_PAYLOAD"))
                                                   a.payload = std::any_cast<json::object>(*v);
                                                 co_await c.Send(200, "relayed");
                                               }}};
    ctx.SetChain(&chain);
    frametest::RunContext(ctx, ioc, [](frame::Context& c) { return c.Next(); });
    auto res = exchange.Response();
    a.status = res.result_int();
    a.wwwAuthenticate = std::string(res[http::field::www_authenticate]);
    a.body = res.body();
    // "relayed" is not JSON and would make the parser throw.
    if (!a.passed) a.json = json::parse(a.body);
    return a;
  }

  Answer Login() { return Run(service->loginHandler(), {"/pelix/api/v1/login", {}, http::verb::post}); }

  // Signing in also replaces the token stored for that user name and adds a line to out, so a test
  // that looks at either has to mind the order of its calls.
  std::string LoginToken() {
    Answer a = Login();
    EXPECT_EQ(a.Code(), 0) << a.body;
    return std::string(a.json.at("result").at("access_token").as_string());
  }

  Answer WithHeader(const std::string& token) {
    return Run(service->tokenGuard(), {.headers = {{"Authorization", "Bearer " + token}}});
  }

  // A refusal: status 200, the realm header, the envelope without result.
  void ExpectRefused(const Answer& a, std::int64_t code, std::string_view message, std::string_view failure) {
    EXPECT_FALSE(a.passed);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.wwwAuthenticate, "JWT realm=Pelix");
    // Compared as a whole, so an added result member or another member order fails. The exact
    // cause is expected in the log; the body holds just the general message.
    EXPECT_EQ(a.body,
              "{\"error_code\":" + std::to_string(code) + ",\"error_message\":\"" + std::string(message) + "\"}");
    EXPECT_TRUE(logs.Contains("Unauthorized :" + std::string(failure))) << failure;
  }
};

TEST_F(TokenServiceTest, SignInAnswersWithAllSixMembersAndAToken) {
  Answer a = Login();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.wwwAuthenticate.empty());
  std::string token(a.json.at("result").at("access_token").as_string());
  EXPECT_EQ(a.body, "{\"error_code\":0,\"error_message\":\"\",\"result\":{\"access_token\":\"" + token +
                        "\",\"need_2sv\":0,\"security_question_no\":0,\"security_question_text\":\"\","
                        "\"emergency_try_count\":\"\",\"emergency_try_limit\":\"\"}}");
  EXPECT_EQ(out, "PayloadFunc\n");

  // Header and claims in byte order of their names, expiry 24 h on.
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  EXPECT_EQ(DecodeB64Url(token.substr(0, dot1)).value, R"({"alg":"HS256","typ":"JWT"})");
  // The empty name sorts first, then 'P' before 'e' before 'o', capitals being lower in byte
  // order. The expiry is 1700000000 + 24 * 3600 = 1700086400.
  EXPECT_EQ(DecodeB64Url(token.substr(dot1 + 1, dot2 - dot1 - 1)).value,
            "{\"\":\"" + std::string(HOST_TOKEN) +
                "\",\"Pelix login\":\"admin\",\"exp\":1700086400,\"orig_iat\":1700000000}");
  EXPECT_EQ(token, MakeToken(KEY, authtest::HS256_HEADER, DecodeB64Url(token.substr(dot1 + 1, dot2 - dot1 - 1)).value));
}

TEST_F(TokenServiceTest, RefusedSignInsCarryTheRecordOnlyWhenTheyHaveOne) {
  // A failure text that is itself a JSON record is passed on to the client as result; plain text,
  // as in the second half of the test, gives an answer without result.
  identity = frame::Result<User>::Failure(
      R"({"access_token":"","need_2sv":1,"security_question_no":4,"security_question_text":"Pet?","emergency_try_count":"","emergency_try_limit":""})");
  Answer a = Login();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.wwwAuthenticate, "JWT realm=Pelix");
  EXPECT_EQ(
      a.body,
      R"({"error_code":10030,"error_message":"Login failed : invalid Username or Password","result":{"access_token":"","need_2sv":1,"security_question_no":4,"security_question_text":"Pet?","emergency_try_count":"","emergency_try_limit":""}})");
  EXPECT_EQ(out, "");

  identity = frame::Result<User>::Failure("incorrect Username or Password");
  ExpectRefused(Login(), 10030, "Login failed : invalid Username or Password", "incorrect Username or Password");
  // The failure text is not JSON: the reader's complaint goes to standard output.
  EXPECT_EQ(out, "invalid character 'i' looking for beginning of value\n");
}

TEST_F(TokenServiceTest, GuardFindsTheTokenInHeaderQueryOrCookie) {
  const std::string token = LoginToken();
  // Well signed and unexpired but never issued, so the guard would refuse it. The row that sends
  // it in the query passes only because the header is taken first.
  const std::string other = MakeToken(KEY, authtest::HS256_HEADER, R"({"exp":1800000000})");
  std::string escapedDot = token;
  // With its first dot escaped the token has only two segments, so the row passes only if the
  // cookie value is percent-decoded.
  escapedDot.replace(token.find('.'), 1, "%2E");
  struct Case {
    std::string name;
    Request request;
    bool passes;
    std::string failure;  // when refused
  } cases[] = {
      {"header", {.headers = {{"Authorization", "Bearer " + token}}}, true, ""},
      {"header beats query",
       {.target = "/x?token=" + other, .headers = {{"Authorization", "Bearer " + token}}},
       true,
       ""},
      {"query", {.target = "/x?token=" + token}, true, ""},
      {"invalid header, query",
       {.target = "/x?token=" + token, .headers = {{"Authorization", "Token " + token}}},
       true,
       ""},
      {"invalid header, cookie",
       {.headers = {{"Authorization", "bearer " + token}, {"Cookie", "a=1; jwt=" + token}}},
       true,
       ""},
      {"empty query, escaped cookie", {.target = "/x?token=", .headers = {{"Cookie", "jwt=" + escapedDot}}}, true, ""},
      {"empty header token, cookie", {.headers = {{"Authorization", "Bearer "}, {"Cookie", "jwt=" + token}}}, true, ""},
      {"nothing", {}, false, "cookie token is empty"},
      {"nothing, any method", {.method = http::verb::options}, false, "cookie token is empty"},
      {"lower-case bearer only", {.headers = {{"Authorization", "bearer " + token}}}, false, "cookie token is empty"},
      {"cookie that does not decode", {.headers = {{"Cookie", "jwt=%zz"}}}, false, "cookie token is empty"},
      {"header token is damaged, query ignored",
       {.target = "/x?token=" + token, .headers = {{"Authorization", "Bearer a.b"}}},
       false,
       "token contains an invalid number of segments"},
  };
  // The guard looks at the header, then the query, then the cookie, and moves on when a place
  // holds nothing usable. The prefix must be exactly "Bearer ". Once a place yields a token, that
  // token decides: "a.b" is refused although the query holds a good one. When all three fail, the
  // failure speaks of the cookie, the last place tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Run(service->tokenGuard(), c.request);
    if (c.passes) {
      EXPECT_TRUE(a.passed);
      EXPECT_EQ(a.body, "relayed");
    } else {
      ExpectRefused(a, 10032, "Token is invalid", c.failure);
    }
  }
}

TEST_F(TokenServiceTest, GuardRecordsTokenClaimsAndIdentityForTheNextHandler) {
  const std::string token = LoginToken();
  Answer a = WithHeader(token);
  ASSERT_TRUE(a.passed);
  ASSERT_TRUE(a.user && a.rawToken && a.payload);
  EXPECT_EQ(a.user->UserName, "admin");
  EXPECT_EQ(a.user->ZToken, HOST_TOKEN);
  EXPECT_EQ(*a.rawToken, token);
  // The token holds an integer, but numbers are read back as floating point; as_int64 would throw
  // here.
  EXPECT_EQ(a.payload->at("orig_iat").as_double(), 1700000000.0);
  EXPECT_TRUE(logs.Contains("Authorizator: Token is passed"));
  // Neither the token nor the host token reaches the log.
  EXPECT_FALSE(logs.Contains(token));
  EXPECT_FALSE(logs.Contains(HOST_TOKEN));
}

TEST_F(TokenServiceTest, OnlyTheLatestTokenOfAUserNamePasses) {
  const std::string first = LoginToken();
  // The claims hold whole seconds. Two sign-ins within the same second would give the same claims
  // and so the same token, and the ASSERT_NE below would fail.
  clock.Advance(std::chrono::seconds(1));
  const std::string second = LoginToken();
  ASSERT_NE(first, second);
  // Another user name has its own entry, so this sign-in does not displace admin's second token.
  identity.value.UserName = "bob";
  const std::string bobs = LoginToken();

  ExpectRefused(WithHeader(first), 10032, "Token is invalid", "you don't have permission to access this resource");
  EXPECT_TRUE(logs.Contains("Authorizator: Token is failed"));
  EXPECT_TRUE(WithHeader(second).passed);
  EXPECT_TRUE(WithHeader(bobs).passed);
}

TEST_F(TokenServiceTest, TokensDoNotSurviveARestart) {
  const std::string token = LoginToken();
  // The old token still has a right signature and time left; it fails because the record of issued
  // tokens lives in the service object.
  service = Make();  // same key, empty table
  ExpectRefused(WithHeader(token), 10032, "Token is invalid", "you don't have permission to access this resource");
}

TEST_F(TokenServiceTest, ExpiryAndSignatureCodes) {
  const std::string token = LoginToken();
  clock.Set(1700086400);  // the second of "exp" itself
  EXPECT_TRUE(WithHeader(token).passed);

  clock.Set(1700086401);
  ExpectRefused(WithHeader(token), 10031, "Token is expired", "Token is expired");
  std::string damaged = token;
  damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
  // The clock is still past the expiry, but the signature is checked first, so the code is 10032
  // and not 10031.
  ExpectRefused(WithHeader(damaged), 10032, "Token is invalid", "signature is invalid");
}

TEST_F(TokenServiceTest, RefusalsWriteTheReadersComplaintAboutTheFailureText) {
  const std::string token = LoginToken();
  out.clear();
  Run(service->tokenGuard(), {});
  // A refusal tries to read its failure text as a JSON record. 'c' starts "cookie token is empty",
  // and the 'T' below starts "Token is expired".
  EXPECT_EQ(out, "invalid character 'c' looking for beginning of value\n");
  out.clear();
  clock.Set(1700086401);
  WithHeader(token);
  EXPECT_EQ(out, "invalid character 'T' looking for beginning of value\n");
}

TEST_F(TokenServiceTest, ForeignAlgorithmsAndMalformedTokens) {
  const std::string claims = R"({"":"","Pelix login":"admin","exp":1800000000})";
  // The codes split the failures: 10032 when the token cannot be read, 10030 for a foreign
  // algorithm, a missing exp or a time of issue ahead of the clock (1800000000 against
  // 1700000000). MakeToken signs with HMAC-SHA-256 whatever the header says, so in the first two
  // rows it is the algorithm name that fails, not the signature.
  struct Case {
    std::string token;
    std::int64_t code;
    std::string message;
    std::string failure;
  } cases[] = {
      {MakeToken(KEY, R"({"alg":"none","typ":"JWT"})", claims), 10030, "Login failed : invalid Username or Password",
       "invalid signing algorithm"},
      {MakeToken(KEY, R"({"alg":"HS512","typ":"JWT"})", claims), 10030, "Login failed : invalid Username or Password",
       "invalid signing algorithm"},
      {"e30.e30", 10032, "Token is invalid", "token contains an invalid number of segments"},
      {"e3*.e30.x", 10032, "Token is invalid", "illegal base64 data at input byte 2"},
      {MakeToken(KEY, "{x", "{}"), 10032, "Token is invalid", "invalid character 'x'"},
      {MakeToken(KEY, authtest::HS256_HEADER, R"({"Pelix login":"admin"})"), 10030,
       "Login failed : invalid Username or Password", "missing exp field"},
      {MakeToken(KEY, authtest::HS256_HEADER, R"({"exp":1800000000,"iat":1800000000})"), 10030,
       "Login failed : invalid Username or Password", "Token used before issued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // The failure is searched for as part of the logged text, so "invalid character 'x'" is enough
    // without the rest of the message.
    ExpectRefused(WithHeader(c.token), c.code, c.message, c.failure);
  }
}

TEST_F(TokenServiceTest, WellSignedTokenOfNobodySignedInIsRefusedAsInvalid) {
  // A correctly signed token of nobody: refused by the table, not by the codec.
  const std::string stranger = MakeToken(KEY, authtest::HS256_HEADER, R"({"Pelix login":"eve","exp":1800000000})");
  Answer a = WithHeader(stranger);
  ExpectRefused(a, 10032, "Token is invalid", "you don't have permission to access this resource");
}

TEST(GenerateKeyTest, TakesTheFirstInterfaceThatAnswersElseTheFallback) {
  const std::string salt = "3b7e1d42-8a6f-4c09-b5d3-7e21f0a9c648";
  // Answers are looked up by the exact command text, so a changed command counts as one that
  // failed.
  const std::string swdev1 = "ifconfig swdev1 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
  const std::string brv1 = "ifconfig br_v1 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
  struct Case {
    std::string name;
    std::map<std::string, std::pair<std::string, bool>> answers;
    std::string mac;
  } cases[] = {
      {"swdev1",
       {{swdev1, {" 00:11:22:33:44:55\n", true}}, {brv1, {"66:77:88:99:AA:BB\n", true}}},
       "00:11:22:33:44:55"},
      {"br_v1", {{swdev1, {"", false}}, {brv1, {"66:77:88:99:AA:BB\n", true}}}, "66:77:88:99:AA:BB"},
      {"several addresses keep their line breaks",
       {{swdev1, {"00:11:22:33:44:55\n00:11:22:33:44:56\n", true}}},
       "00:11:22:33:44:55\n00:11:22:33:44:56"},
      {"fallback", {}, "A2:17:C9:3D:B1:76"},
  };
  // The address loses blanks and line breaks at its ends but not inside: " 00:11:22:33:44:55" with
  // its line break gives 17 characters, while two addresses stay joined by theirs.
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    ShellRunner run = [&](std::string cmd) -> boost::asio::awaitable<std::pair<std::string, bool>> {
      ran.push_back(cmd);
      auto it = c.answers.find(cmd);
      // A failed command returns text too; the fallback row shows that this text is not taken for
      // an address.
      co_return it == c.answers.end() ? std::pair<std::string, bool>{"exit status 1", false} : it->second;
    };
    EXPECT_EQ(host::RunNow(generateKey(run, std::string(FALLBACK_MAC), salt)), EncodeB64(c.mac + salt)) << c.name;
    EXPECT_EQ(ran.front(), swdev1) << c.name;
  }
  ShellRunner none = [](std::string) -> boost::asio::awaitable<std::pair<std::string, bool>> {
    co_return std::pair<std::string, bool>{"", false};
  };
  // 17 characters of address and 36 of salt make 53 bytes; base64 turns them into 18 groups of 4,
  // or 72 characters, the last being one '='.
  EXPECT_EQ(host::RunNow(generateKey(none, std::string(FALLBACK_MAC), salt)).size(), 72u);
  EXPECT_EQ(host::RunNow(generateKey(none, std::string(FALLBACK_MAC), salt)),
            "QTI6MTc6Qzk6M0Q6QjE6NzYzYjdlMWQ0Mi04YTZmLTRjMDktYjVkMy03ZTIxZjBhOWM2NDg=");
}

TEST(KeySaltTest, AMissingSaltIsRandomAndNeverLogged) {
  testsupport::CapturedLog logs;
  EXPECT_EQ(ResolveKeySalt("3b7e1d42-8a6f-4c09-b5d3-7e21f0a9c648", logs.Logger()),
            "3b7e1d42-8a6f-4c09-b5d3-7e21f0a9c648");
  EXPECT_EQ(logs.Text(), "");

  // An empty salt asks for a random one. The key is made from the salt, so two random salts lead
  // to different keys.
  std::string a = ResolveKeySalt("", logs.Logger());
  std::string b = ResolveKeySalt("", logs.Logger());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
  // The log tells that a random salt is in use but not which, since the salt is part of the key.
  EXPECT_TRUE(logs.Contains("random salt"));
  EXPECT_FALSE(logs.Contains(a));
  EXPECT_FALSE(logs.Contains(b));
}

TEST(KeySaltTest, TheSaltLeavesTheEnvironmentOnceRead) {
  const std::string salt = "3b7e1d42-8a6f-4c09-b5d3-7e21f0a9c648";
  ASSERT_EQ(::setenv("PELIX_TEST_KEY_SALT", salt.c_str(), 1), 0);
  // Reading also removes the variable, so a second call finds nothing and the test needs no
  // clean-up.
  EXPECT_EQ(TakeKeySalt("PELIX_TEST_KEY_SALT"), salt);
  EXPECT_EQ(std::getenv("PELIX_TEST_KEY_SALT"), nullptr);

  // A host program started afterwards does not inherit it.
  testsupport::CapturedLog logs;
  // env prints what the child inherited. The "done" after it shows that the command ran, so a
  // missing name is not just missing output.
  auto [output, ok] = host::RunNow(host::RunExec("env; echo done", logs.Logger()));
  ASSERT_TRUE(ok);
  EXPECT_NE(output.find("done"), std::string::npos);
  EXPECT_EQ(output.find("PELIX_TEST_KEY_SALT"), std::string::npos);
  EXPECT_EQ(output.find(salt), std::string::npos);
  EXPECT_FALSE(logs.Contains(salt));

  EXPECT_EQ(TakeKeySalt("PELIX_TEST_KEY_SALT"), "") << "unset reads as empty";
}

}  // namespace
}  // namespace auth
