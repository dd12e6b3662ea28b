/*
 * Runs HostLogin against a loopback HTTP server that plays the login CGI, and tests the decoder
 * and the log masker of the CGI's answer directly. The fixture keeps an io_context running on its
 * own thread; authenticate builds a request context, spawns the sign-in on that loop and blocks
 * for its result. On the way the fake shell answers HostLogin's setting commands from a table,
 * which leads it to the server's port, and the server records the posted form and answers from the
 * current script. Tests therefore set script and settings before a sign-in and read posts,
 * commands and log after it.
 */
#include "auth/host_login.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "frame/core/url_text.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/loopback_server.h"
#include "support/scripted_backend.h"
#include "test_rig.h"

namespace auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// One POST as the login CGI saw it.
struct Post {
  std::string target;
  std::string contentType;
  std::string body;
};

// A stand-in for the host login CGI on 127.0.0.1, port 0. Each request is
// answered by the script with an XML text; a TLS handshake is only noted.
class CgiServer {
 public:
  using Script = std::function<std::string(const Post&, int index)>;

  // The handler captures this, so the object must stay where it was built. The script sees 0 for
  // the first request, 1 for the second, and the count runs on across a test's sign-ins.
  explicit CgiServer(Script script)
      : server_([this, script = std::move(script)](const testsupport::Received& r) {
          testsupport::Answer answer;
          answer.res.set(http::field::content_type, "text/xml");
          answer.res.body() = script(toPost(r), index_++);
          return answer;
        }) {}

  std::string Port() const { return std::to_string(server_.Port()); }
  std::vector<Post> Posts() const {
    std::vector<Post> out;
    for (const auto& r : server_.Requests()) out.push_back(toPost(r));
    return out;
  }
  int TlsHandshakes() const { return server_.TlsHandshakes(); }

 private:
  // Copies the strings, so a Post does not depend on the server's record. A missing Content-Type
  // reads as an empty string.
  static Post toPost(const testsupport::Received& r) {
    return {std::string(r.request.target()), std::string(r.request[http::field::content_type]), r.request.body()};
  }

  // Must stay above server_: members are built in order and destroyed in reverse, so the counter
  // exists for as long as the server can call the handler.
  std::atomic<int> index_{0};
  testsupport::LoopbackServer server_;
};

// A ZDocRoot document with the given children, each in a CDATA section.
std::string HostXml(std::initializer_list<std::pair<std::string, std::string>> children) {
  // {"authPassed", "1"} becomes <authPassed><![CDATA[1]]></authPassed>. Values go in unescaped, so
  // & and < are fine but a value must not contain "]]>", which would end the section early.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" ?><ZDocRoot version="1.0">)";
  for (const auto& [name, value] : children) xml += "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
  return xml + "</ZDocRoot>";
}

// The default answer. It names admin, so a test that signs in as bob without setting a script gets
// admin as the user name.
const std::string SIGNED_IN =
    HostXml({{"authPassed", "1"}, {"ztoken", "host-zt-secret"}, {"authSid", "authsid-secret"}, {"username", "admin"}});
const std::string REFUSED = HostXml({{"authPassed", "0"}});

const host::HostPaths PATHS{"/test/getcfg", "/test/sysbase.conf"};
// These strings are keys of the settings table and are matched whole, including the two blanks
// before the path. A command that differs by one character counts as a failed one.
const std::string FORCE_SSL = "/test/getcfg System 'Force SSL' -f  /test/sysbase.conf";
const std::string WEB_PORT = "/test/getcfg System 'Web Access Port' -f  /test/sysbase.conf";
const std::string SSL_PORT = "/test/getcfg Stunnel 'Port' -f  /test/sysbase.conf";

struct SignIn {
  std::string target = "/pelix/api/v1/login";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

class HostLoginTest : public ::testing::Test {
 protected:
  // The thread starts in the body, after the members are built, because the loop and the shell use
  // them. The defaults turn SSL off and name the port the server was given at run time; the
  // newline is there as a command would print it.
  HostLoginTest() {
    thread_ = std::thread([this] { ioc_.run(); });
    settings_[FORCE_SSL] = {"0\n", true};
    settings_[WEB_PORT] = {cgi.Port() + "\n", true};
  }
  // The loop is stopped and its thread joined before the client goes, so no handler can be using
  // the client while it is destroyed. Without the join, destroying the running std::thread would
  // end the process.
  ~HostLoginTest() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
    client_.reset();
  }

  // Host settings answered by the fake shell: command line -> output, success.
  void Setting(const std::string& cmd, std::string output, bool ok = true) { settings_[cmd] = {std::move(output), ok}; }
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

  frame::Result<User> authenticate(const SignIn& s, std::optional<frame::FormValues>* postForm = nullptr) {
    return authenticateWith(login, s, postForm);
  }
  frame::Result<User> authenticateWith(const HostLogin& with, const SignIn& s,
                                       std::optional<frame::FormValues>* postForm = nullptr) {
    auto header = frametest::MakeRequest(http::verb::post, s.target, s.headers);
    frametest::FakeExchange exchange(ioc_, s.body);
    frame::Context ctx(exchange, header, "/pelix/api/v1/login", "10.0.0.7");
    // get() blocks until the coroutine is done, which keeps exchange, header and ctx alive while
    // it uses them. Calling this on the loop's own thread would hang, since that thread has to run
    // the coroutine. An exception from the sign-in is rethrown here.
    auto result = asio::co_spawn(ioc_, with.authenticate(ctx), asio::use_future).get();
    if (postForm) *postForm = ctx.PostForm();
    return result;
  }

  static SignIn Json(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return SignIn{"/pelix/api/v1/login", std::move(headers), std::move(body)};
  }

  std::vector<std::string> Forms() {
    std::vector<std::string> out;
    for (const auto& p : cgi.Posts()) out.push_back(p.body);
    return out;
  }

  // The lambda in cgi looks script up at each request, so a test can assign a new one between
  // sign-ins. It is declared before cgi so that it outlives the server that calls it.
  CgiServer::Script script = [](const Post&, int) { return SIGNED_IN; };
  CgiServer cgi{[this](const Post& p, int i) { return script(p, i); }};
  testsupport::CapturedLog logs;

 private:
  asio::io_context ioc_;
  // Keeps run() from returning while no sign-in is under way. It is optional so that the
  // destructor can release it before the loop itself is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::unique_ptr<frame::NetClient> client_ = std::make_unique<frame::NetClient>(ioc_, [] {
    frame::ClientOptions o;
    o.overallTimeout = std::chrono::seconds(20);
    o.maxIdlePerHost = 64;  // kept connections, as in the process
    return o;
  }());
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::map<std::string, std::pair<std::string, bool>> settings_;

 protected:
  // Host settings from the table above, each command recorded.
  ShellRunner shell = [this](std::string cmd) -> asio::awaitable<std::pair<std::string, bool>> {
    // Runs on the loop thread while Commands() is called from the test's, hence the lock. There is
    // no co_await below, so the lock is not held across a suspension.
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
    auto it = settings_.find(cmd);
    // A command without an entry yields no output and failure; SSL_PORT is such a command until a
    // test sets it.
    co_return it == settings_.end() ? std::pair<std::string, bool>{"", false} : it->second;
  };
  // client_ is private, and TEST_F bodies are derived classes that could not reach it directly.
  frame::NetClient& Client() { return *client_; }
  frame::WorkerPool pool{{2, 8}};
  // Stays last: it is built from shell, client_, pool and logs, which have to exist by then.
  HostLogin login{PATHS, shell, *client_, pool, logs.Logger()};
};

TEST_F(HostLoginTest, PasswordSignInSendsExactlyTheFieldsOfAPasswordSignIn) {
  // USERNAME and Password show that JSON names match in any letter case. The body's pwd and
  // remote_ip must have no effect: the form's pwd comes from Password and its remote_ip from the
  // connection.
  auto who = authenticate(Json(R"({"USERNAME":"admin","Password":"p&ss w=rd","pwd":"ignored","remote_ip":"1.2.3.4"})"));
  ASSERT_TRUE(who.Ok()) << *who.error;
  EXPECT_EQ(who.value.UserName, "admin");
  EXPECT_EQ(who.value.ZToken, "host-zt-secret");

  auto posts = cgi.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/cgi-bin/authLogin.cgi?");
  EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
  // The whole form can be compared as one string because its fields are sorted by name. "p&ss
  // w=rd" has to arrive as p%26ss+w%3Drd, or the & would split the password into two fields.
  EXPECT_EQ(posts[0].body, "force_to_check_2sv=1&pwd=p%26ss+w%3Drd&remme=1&remote_ip=10.0.0.7&serviceKey=1&user=admin");
  // With Force SSL at 0 the web port is asked for next and the Stunnel port not at all.
  EXPECT_EQ(Commands(), (std::vector<std::string>{FORCE_SSL, WEB_PORT}));
}

TEST_F(HostLoginTest, CookieSignInSendsTheTokenAndNoPassword) {
  // The body's ztoken and sid lose to the cookies. The cookie value is percent-decoded first and
  // then form-encoded, so cookie%20zt turns into "cookie zt" and is sent as cookie+zt.
  auto who = authenticate(Json(R"({"username":"bob","password":"secret","ztoken":"body-zt","sid":"body-sid"})",
                               {{"Cookie", "NAS_SID=nas-sid; ztoken=cookie%20zt; NAS_USER=bob"}}));
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(Forms(), (std::vector<std::string>{"remme=1&sid=nas-sid&user=bob&ztoken=cookie+zt"}));
}

// "Last" refers to the fixed order NAS_SID, HBX_SSID, HBX_SSL_SSID, not to the order in the
// header: "HBX_SSID=b; NAS_SID=a" gives b. Presence decides, not content, so an empty HBX_SSID
// still replaces NAS_SID=a, and the form then has no sid field.
TEST_F(HostLoginTest, LastPresentSessionCookieIsTheSessionId) {
  struct Case {
    std::string cookies;
    std::string form;
  } cases[] = {
      {"NAS_SID=a; HBX_SSL_SSID=c", "remme=1&sid=c&user=u&ztoken=z"},
      {"HBX_SSID=b; NAS_SID=a", "remme=1&sid=b&user=u&ztoken=z"},
      {"HBX_SSL_SSID=c; HBX_SSID=b; NAS_SID=a", "remme=1&sid=c&user=u&ztoken=z"},
      {"NAS_SID=a; HBX_SSID=", "remme=1&user=u&ztoken=z"},  // present but empty
      {"NAS_SID=a", "remme=1&sid=a&user=u&ztoken=z"},
  };
  // The added ztoken cookie selects the token form, which has no password fields, so the cases
  // differ in sid only.
  for (const auto& c : cases) authenticate(Json(R"({"username":"u"})", {{"Cookie", c.cookies + "; ztoken=z"}}));
  auto forms = Forms();
  ASSERT_EQ(forms.size(), std::size(cases));
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(forms[i], cases[i].form) << cases[i].cookies;
}

TEST_F(HostLoginTest, SessionCookieAloneSignsInWithoutPassword) {
  // Without a ztoken cookie the sid travels in the password form, whose pwd, remme and user are
  // sent empty; force_to_check_2sv and serviceKey are left out.
  auto who = authenticate(SignIn{.headers = {{"Cookie", "HBX_SSID=s1"}}});
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(Forms(), (std::vector<std::string>{"pwd=&remme=&remote_ip=10.0.0.7&sid=s1&user="}));
}

TEST_F(HostLoginTest, CookieOnlySignInTakesTheUserNameFromTheHost) {
  auto who = authenticate(SignIn{.headers = {{"Cookie", "ztoken=z"}}});
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(who.value.UserName, "admin");
  EXPECT_EQ(who.value.ZToken, "host-zt-secret");

  // This answer names no user, so the name has to come from elsewhere: it is empty for a request
  // with cookies only.
  script = [](const Post&, int) { return HostXml({{"authPassed", "1"}, {"ztoken", "zz"}}); };
  who = authenticate(SignIn{.headers = {{"Cookie", "ztoken=z"}}});
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(who.value.UserName, "");

  // With no user named by the host, the body's name stands.
  who = authenticate(Json(R"({"username":"body-name"})", {{"Cookie", "ztoken=z"}}));
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(who.value.UserName, "body-name");
}

TEST_F(HostLoginTest, TheHostsUserNameIsTheIdentity) {
  // A valid session of one user cannot have a token issued under another
  // user's name (which would push that user's latest token out).
  script = [](const Post&, int) {
    return HostXml({{"authPassed", "1"}, {"ztoken", "zt-secret-1"}, {"username", "alice"}});
  };
  auto who = authenticate(Json(R"({"username":"admin","password":"pw-secret-2"})", {{"Cookie", "ztoken=zt-secret-3"}}));
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(who.value.UserName, "alice");
  // Kept as a mark as well: its length is where the search for later warnings starts.
  const std::string text = logs.Text();
  EXPECT_NE(text.find("level=warning msg=\"Login: user name admin of the body ignored, the host signed in alice\""),
            std::string::npos)
      << text;
  for (std::string_view secret : {"zt-secret-1", "pw-secret-2", "zt-secret-3"})
    EXPECT_EQ(text.find(secret), std::string::npos);

  // The same name, or none in the body: no warning.
  authenticate(Json(R"({"username":"alice"})", {{"Cookie", "ztoken=z"}}));
  authenticate(SignIn{.headers = {{"Cookie", "ztoken=z"}}});
  // Starts behind the first sign-in's log, whose warning would otherwise be found again.
  EXPECT_EQ(logs.Text().find("level=warning", text.size()), std::string::npos);
}

TEST_F(HostLoginTest, NothingToSignInWithIsRefusedWithoutContactingTheHost) {
  // None of these is enough: a password without a username, the unknown names user and pwd, a
  // NAS_USER cookie alone, or an empty request.
  for (const SignIn& s :
       {Json(R"({"password":"x","user":"u","pwd":"p"})"), SignIn{.headers = {{"Cookie", "NAS_USER=bob"}}}, SignIn{}}) {
    auto who = authenticate(s);
    ASSERT_FALSE(who.Ok());
    EXPECT_EQ(*who.error, "incorrect Username or Password");
  }
  EXPECT_TRUE(cgi.Posts().empty());
  // The refusal has to come before the host settings are read, not just before the post.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(HostLoginTest, AccessTokenAloneMakesAnExchangeWithEmptyCredentials) {
  // The access token opens the way to the exchange but is not part of the form. The sign-in
  // succeeds because the default script accepts it.
  auto who = authenticate(Json(R"({"access_token":"abc"})"));
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(Forms(), (std::vector<std::string>{"pwd=&remme=&remote_ip=10.0.0.7&user="}));
}

TEST_F(HostLoginTest, SecondPassAsksForTheQuestionWhenThePhoneIsLost) {
  struct Case {
    std::string name;
    std::string secondNo;
    std::string want;
  } cases[] = {
      {"question 4 brings its text", "4",
       R"({"access_token":"","need_2sv":1,"security_question_no":4,"security_question_text":"Second?","emergency_try_count":"","emergency_try_limit":""})"},
      {"other numbers keep the first text", "3",
       R"({"access_token":"","need_2sv":1,"security_question_no":3,"security_question_text":"First?","emergency_try_count":"","emergency_try_limit":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = [&](const Post&, int i) {
      // The request number runs on over both cases, 0 to 3, so even numbers are the first exchange
      // of a sign-in and odd ones the second.
      if (i % 2 == 0)
        return HostXml({{"authPassed", "0"},
                        {"need_2sv", "1"},
                        {"lost_phone", "2"},
                        {"security_question_no", "1"},
                        {"security_question_text", "First?"}});
      // Even authPassed 1 in the second answer must not sign the user in: the result below is
      // still a refusal with need_2sv 1 from the first answer. The question number is taken from
      // here, the text only when that number is 4.
      return HostXml({{"authPassed", "1"},
                      {"need_2sv", "0"},
                      {"security_question_no", c.secondNo},
                      {"security_question_text", "Second?"}});
    };
    auto who = authenticate(Json(R"({"username":"bob","password":"pw","security_answer":"rex"})"));
    ASSERT_FALSE(who.Ok());
    EXPECT_EQ(*who.error, c.want);
  }
  auto forms = Forms();
  ASSERT_EQ(forms.size(), 4u);
  EXPECT_EQ(forms[0],
            "force_to_check_2sv=1&pwd=pw&remme=1&remote_ip=10.0.0.7&security_answer=rex&serviceKey=1&user=bob");
  // The second form repeats the first with get_question=1 added and remme emptied.
  EXPECT_EQ(
      forms[1],
      "force_to_check_2sv=1&get_question=1&pwd=pw&remme=&remote_ip=10.0.0.7&security_answer=rex&serviceKey=1&user=bob");
}

// The first case has lost_phone 1, so no question is fetched, and its emergency count of 1 is left
// out of the record because need_2sv is 1. In the last three the answer does not decode, which
// discards it as a whole: with authPassed "yes" even the readable count of 2 is gone.
TEST_F(HostLoginTest, RefusalRecordsFromTheHostAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string record;
  } cases[] = {
      {"second factor without lost phone: one exchange",
       HostXml({{"need_2sv", "1"},
                {"lost_phone", "1"},
                {"security_question_no", "2"},
                {"security_question_text", "City?"},
                {"emergency_try_count", "1"}}),
       R"({"access_token":"","need_2sv":1,"security_question_no":2,"security_question_text":"City?","emergency_try_count":"","emergency_try_limit":""})"},
      {"emergency counts", HostXml({{"authPassed", "0"}, {"emergency_try_count", "2"}, {"emergency_try_limit", "5"}}),
       R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"2","emergency_try_limit":"5"})"},
      {"authPassed yes empties the answer", HostXml({{"authPassed", "yes"}, {"emergency_try_count", "2"}}),
       R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})"},
      {"wrong root", "<Other><authPassed>1</authPassed></Other>",
       R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})"},
      {"not XML", "<ZDocRoot><authPassed>1</authPassed>",
       R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})"},
  };
  for (const auto& c : cases) {
    script = [&](const Post&, int) { return c.answer; };
    auto who = authenticate(Json(R"({"username":"bob","password":"pw"})"));
    ASSERT_FALSE(who.Ok()) << c.name;
    EXPECT_EQ(*who.error, c.record) << c.name;
  }
  // One post for each case shows that none of these answers led to a second exchange.
  EXPECT_EQ(cgi.Posts().size(), std::size(cases));

  // Surrounding white space around the integer still signs in.
  script = [](const Post&, int) { return "<ZDocRoot><authPassed> 1 </authPassed></ZDocRoot>"; };
  EXPECT_TRUE(authenticate(Json(R"({"username":"bob","password":"pw"})")).Ok());
}

TEST_F(HostLoginTest, ForceSslSendsTheExchangeOverTlsToTheStunnelPort) {
  Setting(FORCE_SSL, "1\n");
  // Blanks on both sides of the port must be trimmed; the logged URL checked below has the bare
  // number.
  Setting(SSL_PORT, " " + cgi.Port() + " \n");
  auto who = authenticate(Json(R"({"username":"bob","password":"pw"})"));
  ASSERT_FALSE(who.Ok());
  // The stand-in speaks no TLS: the handshake fails and the answer is empty.
  EXPECT_EQ(
      *who.error,
      R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})");
  EXPECT_EQ(cgi.TlsHandshakes(), 1);
  EXPECT_TRUE(cgi.Posts().empty());
  // With Force SSL at 1 the Stunnel port takes the place of the web port, which is not asked for.
  EXPECT_EQ(Commands(), (std::vector<std::string>{FORCE_SSL, SSL_PORT}));
  EXPECT_TRUE(logs.Contains("cgi : https://127.0.0.1:" + cgi.Port() + "/cgi-bin/authLogin.cgi?"));
  EXPECT_TRUE(logs.Contains("[Login] Failed to authLogin HBX api : "));
}

TEST_F(HostLoginTest, MissingForceSslSettingMeansHttp) {
  // The command fails with no output, and the sign-in still goes to the server through the web
  // port.
  Setting(FORCE_SSL, "", false);
  EXPECT_TRUE(authenticate(Json(R"({"username":"bob","password":"pw"})")).Ok());
  EXPECT_EQ(cgi.Posts().size(), 1u);
}

TEST_F(HostLoginTest, UnreachableHostIsARefusalWithAnEmptyRecord) {
  std::string closedPort;
  {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so a
    // later connect to that port finds no listener.
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = std::to_string(a.local_endpoint().port());
  }
  Setting(WEB_PORT, closedPort);
  auto who = authenticate(Json(R"({"username":"bob","password":"pw"})"));
  ASSERT_FALSE(who.Ok());
  EXPECT_EQ(
      *who.error,
      R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})");
  EXPECT_TRUE(logs.Contains("[Login] Failed to authLogin HBX api : "));
}

TEST_F(HostLoginTest, FormBodiesBindByFieldNameWithTheQueryAsFallback) {
  script = [](const Post&, int) { return HostXml({{"authPassed", "1"}}); };  // names no user: the bound name stands
  std::optional<frame::FormValues> postForm;
  // Form names match exactly, unlike JSON ones: lower-case username is not bound. Username is in
  // both places and the body's value wins; SecurityCode is only in the query and is taken from
  // there.
  auto who = authenticate(SignIn{"/pelix/api/v1/login?Username=query-user&SecurityCode=123456",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "Username=form-user&Password=pw&username=lower-ignored"},
                          &postForm);
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(who.value.UserName, "form-user");
  EXPECT_EQ(Forms().back(),
            "force_to_check_2sv=1&pwd=pw&remme=1&remote_ip=10.0.0.7&security_code=123456&serviceKey=1&user=form-user");
  ASSERT_TRUE(postForm.has_value());  // for the request log
  // Username, Password and username: unbound fields count, those of the query do not.
  EXPECT_EQ(postForm->size(), 3u);

  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"Username\"\r\n\r\nmp-user\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"Password\"; filename=\"p.txt\"\r\n\r\nfile\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\nmp-pw\r\n--B--\r\n";
  // The Password part with a filename is a file, not a form value, so mp-pw is sent. A multipart
  // body does not fall back on the query either: SecurityCode=9 is missing from the form.
  who = authenticate(
      SignIn{"/pelix/api/v1/login?SecurityCode=9", {{"Content-Type", "multipart/form-data; boundary=B"}}, multipart});
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(Forms().back(), "force_to_check_2sv=1&pwd=mp-pw&remme=1&remote_ip=10.0.0.7&serviceKey=1&user=mp-user");
}

// The two cases with an empty sent fix the limits of the fallback: a form under application/json
// is not retried as a form, and application/xml binds neither the body nor the query's Username.
TEST_F(HostLoginTest, BodiesOfOtherTypesBindAsUrlEncodedFormsWithTheQuery) {
  const std::string form = "Username=form-user&Password=pw";
  const std::string signedIn = "force_to_check_2sv=1&pwd=pw&remme=1&remote_ip=10.0.0.7&serviceKey=1&user=form-user";
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"Username\"\r\n\r\nform-user\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\npw\r\n--B--\r\n";
  struct Case {
    std::optional<std::string> contentType;  // nullopt: no Content-Type header
    std::string query;
    std::string body;
    std::string sent;  // the form the host gets; empty: refused before asking it
  } cases[] = {
      {std::nullopt, "", form, signedIn},
      {"", "", form, signedIn},
      {"text/plain", "", form, signedIn},
      {"text/plain; charset=utf-8", "", form, signedIn},
      {"application/octet-stream", "", form, signedIn},
      {"application/x-www-form-urlencoded", "", form, signedIn},
      {"Application/X-WWW-Form-Urlencoded", "", form, signedIn},
      // The query takes part; the body's value counts over it.
      {std::nullopt, "?Username=query-user&SecurityCode=9", "Password=pw",
       "force_to_check_2sv=1&pwd=pw&remme=1&remote_ip=10.0.0.7&security_code=9&serviceKey=1&user=query-user"},
      {"text/plain", "?Username=query-user", form, signedIn},
      // Types the binder knows keep their own decoding, whatever their letter case.
      {"Application/JSON", "", R"({"username":"form-user","password":"pw"})", signedIn},
      {"application/json", "", form, ""},
      {"Multipart/Form-Data; boundary=B", "", multipart, signedIn},
      {"application/xml", "?Username=query-user", form, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)") + " " + c.query + " " + c.body);
    SignIn s{"/pelix/api/v1/login" + c.query, {}, c.body};
    // Added only when set, so that nullopt tests a missing header and "" an empty one.
    if (c.contentType) s.headers.emplace_back("Content-Type", *c.contentType);
    // Posts pile up over the cases, so a refusal is shown by a count that stays the same.
    const std::size_t before = cgi.Posts().size();
    auto who = authenticate(s);
    if (c.sent.empty()) {
      ASSERT_FALSE(who.Ok());
      EXPECT_EQ(*who.error, "incorrect Username or Password");
      EXPECT_EQ(cgi.Posts().size(), before);
    } else {
      ASSERT_TRUE(who.Ok()) << *who.error;
      EXPECT_EQ(Forms().back(), c.sent);
    }
  }
}

TEST_F(HostLoginTest, PoolThatCannotDecodeTheBodyBindsNothingButHostSettingsNeedNoPool) {
  frame::WorkerPool noThreads({0, 8});
  // Shares the fixture's shell, client and log, so cgi, Commands() and logs see its sign-ins too.
  HostLogin refused{PATHS, shell, Client(), noThreads, logs.Logger()};
  // The body is decoded on the pool: nothing is bound.
  auto who = authenticateWith(refused, Json(R"({"username":"bob","password":"pw"})"));
  ASSERT_FALSE(who.Ok());
  EXPECT_EQ(*who.error, "incorrect Username or Password");
  EXPECT_TRUE(logs.Contains("[Login] Failed to bind the sign-in body : no worker thread"));
  EXPECT_TRUE(cgi.Posts().empty());
  EXPECT_TRUE(Commands().empty());
  // Cookies need no body, and the host settings are read on the caller's
  // loop: the exchange goes ahead.
  who = authenticateWith(refused, SignIn{.headers = {{"Cookie", "ztoken=z"}}});
  ASSERT_TRUE(who.Ok()) << *who.error;
  // Two commands in all, both from the cookie sign-in; the refused one ran none.
  EXPECT_EQ(Commands(), (std::vector<std::string>{FORCE_SSL, WEB_PORT}));
  EXPECT_EQ(cgi.Posts().size(), 1u);
}

TEST_F(HostLoginTest, JsonBodiesSkipNonTextMembersAndBrokenBodiesBindNothing) {
  // The number and the null are skipped without spoiling the rest, and the text after the closing
  // brace is ignored. With no password bound, pwd and remme are sent empty.
  auto who = authenticate(Json(R"({"username":"bob","password":12,"security_code":null,"SECURITY_ANSWER":"a"} tail)"));
  ASSERT_TRUE(who.Ok());
  EXPECT_EQ(Forms().back(), "pwd=&remme=&remote_ip=10.0.0.7&security_answer=a&user=bob");

  // The username is complete, but the object is cut off, so not even that is bound.
  who = authenticate(Json(R"({"username":"bob",)"));
  ASSERT_FALSE(who.Ok());
  EXPECT_EQ(*who.error, "incorrect Username or Password");
}

TEST_F(HostLoginTest, SecretsStayOutOfTheLog) {
  authenticate(Json(
      R"({"username":"bob","password":"pw-secret-1","security_code":"code-secret-2","security_answer":"ans-secret-3"})",
      {{"Cookie", "NAS_SID=sid-secret-4; HBX_SSL_SSID=sid-secret-5"}}));
  authenticate(SignIn{.headers = {{"Cookie", "ztoken=zt-secret-6; HBX_SSID=sid-secret-7"}}});
  script = [](const Post&, int) {
    // The answer breaks off inside authPassed, so the secrets have to be masked in text that does
    // not parse as XML.
    return std::string("<ZDocRoot><ztoken>zt-secret-8</ztoken><authSid>as-secret-9</authSid><authPassed>x");
  };
  authenticate(Json(R"({"username":"bob","password":"pw-secret-1"})"));
  const std::string text = logs.Text();
  // Numbered values tell which secret leaked; host-zt-secret and authsid-secret come from the
  // default answer of the first two sign-ins.
  for (std::string_view secret :
       {"pw-secret-1", "code-secret-2", "ans-secret-3", "sid-secret-4", "sid-secret-5", "zt-secret-6", "sid-secret-7",
        "host-zt-secret", "authsid-secret", "zt-secret-8", "as-secret-9"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // These lines prove that the values and the host's answer were logged at all; without them an
  // empty log would pass the search above.
  EXPECT_TRUE(logs.Contains("loginVals hbxSSLSsid :*"));
  EXPECT_TRUE(logs.Contains("loginVals NAS_USER no found !"));
  EXPECT_TRUE(logs.Contains("HBX authLogin.cgi response:  "));
}

// A sign-in whose exchange meets a dead kept connection (the login CGI
// closed or reset it as the form arrived) is sent once: a form with a
// password never goes twice, and the caller gets the refusal of an empty
// host answer.
TEST_F(HostLoginTest, AnExchangeOnADeadKeptConnectionIsSentOnceAndRefused) {
  for (auto end : {testsupport::Turn::End::Close, testsupport::Turn::End::Reset}) {
    SCOPED_TRACE(end == testsupport::Turn::End::Close ? "closed (FIN)" : "reset (RST)");
    testsupport::RawServer host(testsupport::Scripted([&](int connection, int request) {
      // Numbers start at 0, so this is the second request on the first connection: it ends without
      // a byte of answer. A resend on a new connection would be answered with SIGNED_IN and turn
      // the refusal into a sign-in.
      if (connection == 0 && request == 1) return testsupport::Turn{"", end};
      return testsupport::Turn{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(SIGNED_IN.size()) + "\r\n\r\n" + SIGNED_IN};
    }));
    // The text after the last colon of the base address is the port.
    Setting(WEB_PORT, host.Base().substr(host.Base().rfind(':') + 1));
    // Opens connection 0 and leaves it in the client's pool for the next sign-in to pick up.
    ASSERT_TRUE(authenticate(Json(R"({"username":"bob","password":"pw"})")).Ok());
    auto who = authenticate(Json(R"({"username":"bob","password":"pw"})"));
    ASSERT_FALSE(who.Ok());
    EXPECT_EQ(
        *who.error,
        R"({"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""})");
    std::vector<std::string> posts;
    for (const auto& n : host.Notes())
      if (n.find(" HTTP/1.1") != std::string::npos) posts.push_back(n);
    // The leading 0 is the connection: both posts went over the same one, and a resend would have
    // left a third entry.
    EXPECT_EQ(posts, (std::vector<std::string>(2, "0: POST /cgi-bin/authLogin.cgi? HTTP/1.1")));
    EXPECT_TRUE(logs.Contains("[Login] Failed to authLogin HBX api : "));
  }
}

// The masker has to follow the markup, not search for the next end tag: in
// <ztoken><ztoken>a</ztoken>Zq8</ztoken> a plain search would stop after the inner element and
// leave Zq8 in the log. Where the end tag is missing or cut, everything from the content on is
// replaced by one *.
TEST(HostAnswerTest, LoggedTextHidesSecretElementsHoweverWritten) {
  struct Case {
    std::string xml;
    std::string logged;
  };
  const Case cases[] = {
      {"<ZDocRoot><ztoken>Zq1</ztoken><authPassed>1</authPassed></ZDocRoot>",
       "<ZDocRoot><ztoken>*</ztoken><authPassed>1</authPassed></ZDocRoot>"},
      // A character data section may hold the end tag's text.
      {"<ZDocRoot><ztoken><![CDATA[a</ztoken>Zq2]]></ztoken><x>1</x></ZDocRoot>",
       "<ZDocRoot><ztoken>*</ztoken><x>1</x></ZDocRoot>"},
      {"<ZDocRoot><authSid><!-- </authSid> -->Zq3</authSid></ZDocRoot>", "<ZDocRoot><authSid>*</authSid></ZDocRoot>"},
      // Namespace prefixes, letter case, attributes, blanks in the tags.
      {"<q:ZDocRoot xmlns:q=\"u\"><q:ztoken>Zq4</q:ztoken></q:ZDocRoot>",
       "<q:ZDocRoot xmlns:q=\"u\"><q:ztoken>*</q:ztoken></q:ZDocRoot>"},
      {"<ZDocRoot><AUTHSID>Zq5</AUTHSID></ZDocRoot>", "<ZDocRoot><AUTHSID>*</AUTHSID></ZDocRoot>"},
      {"<ZDocRoot><ztoken a=\"/>\" b='>'\n>Zq6</ztoken ></ZDocRoot>",
       "<ZDocRoot><ztoken a=\"/>\" b='>'\n>*</ztoken ></ZDocRoot>"},
      // Only the element's own end tag closes it; nested ones count.
      {"<ZDocRoot><ztoken>a</x:ztoken>Zq7</ztoken></ZDocRoot>", "<ZDocRoot><ztoken>*</ztoken></ZDocRoot>"},
      {"<ZDocRoot><ztoken><ztoken>a</ztoken>Zq8</ztoken></ZDocRoot>", "<ZDocRoot><ztoken>*</ztoken></ZDocRoot>"},
      {"<ZDocRoot><ztoken>a<b x=\"</ztoken>\"/>Zq9</ztoken></ZDocRoot>", "<ZDocRoot><ztoken>*</ztoken></ZDocRoot>"},
      // Cut short inside the element, its section or its end tag.
      {"<ZDocRoot><ztoken>ZqA", "<ZDocRoot><ztoken>*"},
      {"<ZDocRoot><ztoken><![CDATA[ZqB</ztoken>", "<ZDocRoot><ztoken>*"},
      {"<ZDocRoot><ztoken>ZqC</ztok", "<ZDocRoot><ztoken>*"},
      // Broken markup before the element does not hide it.
      {"<ZDocRoot><!-- <a b=\"<ztoken>ZqD</ztoken>", "<ZDocRoot><!-- <a b=\"<ztoken>*</ztoken>"},
      // Empty elements and other elements stay as they are.
      {"<ZDocRoot><ztoken/><username>bob</username>text</ZDocRoot>",
       "<ZDocRoot><ztoken/><username>bob</username>text</ZDocRoot>"},
      {"not xml", "not xml"},
  };
  for (const auto& c : cases) {
    std::string logged = MaskHostAnswerText(c.xml);
    EXPECT_EQ(logged, c.logged) << c.xml;
    // The hidden values are marked with Zq, so a leak is caught even if an expected text above
    // were wrong.
    EXPECT_EQ(logged.find("Zq"), std::string::npos) << c.xml;
  }
}

TEST(HostAnswerTest, DecodingRules) {
  // Integers may have white space around them and a sign: "\n 1\t" is 1 and "+2" is 2. Unknown
  // elements are passed over.
  auto a = DecodeHostAnswer(
      "<?xml version=\"1.0\"?><ZDocRoot version=\"2\">root text<ztoken>first</ztoken><ztoken><![CDATA[a&b<c]]></ztoken>"
      "<authPassed>\n 1\t</authPassed><need_2sv></need_2sv><lost_phone>+2</lost_phone><security_question_no>-3</security_question_no>"
      "<username>ad<x>skipped</x>min</username><unknown>1</unknown><isAdmin> 1 </isAdmin></ZDocRoot>");
  ASSERT_TRUE(a.Ok()) << *a.error;
  EXPECT_EQ(a.value.Version, "2");
  EXPECT_EQ(a.value.Text, "root text");
  EXPECT_EQ(a.value.Ztoken, "a&b<c");  // the last one counts
  EXPECT_EQ(a.value.AuthPassed, 1);
  // An empty integer element counts as 0, not as an error.
  EXPECT_EQ(a.value.Need2sv, 0);
  EXPECT_EQ(a.value.LostPhone, 2);
  EXPECT_EQ(a.value.SecurityQuestionNo, -3);
  // Text of a nested element is left out and the pieces around it are joined: "ad" and "min".
  EXPECT_EQ(a.value.Username, "admin");
  EXPECT_EQ(a.value.IsAdmin, " 1 ");  // text fields stay as they are

  // 9223372036854775808 is one more than a signed 64-bit integer holds. In the lost_phone pair the
  // first value is good, but each occurrence is decoded, so the second one fails the whole answer.
  for (std::string_view bad : {"", "<Other/>", "<ZDocRoot><authPassed>1.0</authPassed></ZDocRoot>",
                               "<ZDocRoot><need_2sv>9223372036854775808</need_2sv></ZDocRoot>",
                               "<ZDocRoot><lost_phone>2</lost_phone><lost_phone>x</lost_phone></ZDocRoot>",
                               "<ZDocRoot><authPassed>1</authPassed>"})
    EXPECT_FALSE(DecodeHostAnswer(bad).Ok()) << bad;
}

}  // namespace
}  // namespace auth
