// The request log ahead of a handler: one line per request whose fields
// show what was asked and answered, secrets masked, and a body that the
// handler still gets whole.

#include "frame/http/request_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "frame/core/url_text.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using frame::Context;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* FORM = "application/x-www-form-urlencoded";

// What the handler after the request log does.
enum class Then {
  Answer,    // answers the case's status without touching the body
  Echo,      // reads the body itself and answers it back
  ReadSome,  // reads the first bytes of the body only
  BindForm,  // parses the form itself, as form binding does, and answers it back
};

// The tables below fill this by position, so a new field belongs at the end; one inserted earlier
// would shift the values of the existing rows.
struct Request {
  http::verb method = http::verb::get;
  std::string target = "/";
  Headers headers;
  std::string body;
  Then then = Then::Answer;
  int status = 200;
  std::string clientIp = "127.0.0.1";
  // Major and minor version as two digits: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version = 11;
  bool holdsBody = false;  // sent with "Expect: 100-continue"
};

struct Served {
  std::vector<std::string> lines;
  std::string answer;
  // Reads seen by the in-memory exchange, whoever made them. With a handler that does not touch
  // the body, any read counted here came from the log.
  int bodyReads = 0;
};

// The request log, then the handler, over the in-memory connection.
Served serve(testsupport::CapturedLog& log, const Request& r) {
  // The log comes first, so the handler runs inside it and the log can look at status, form and
  // body state once the handler is done.
  frame::Chain chain = {
      frame::APILog(log.Logger()),
      {"handler",
       [&r](Context& c) -> asio::awaitable<void> {
         switch (r.then) {
           case Then::Answer: co_await c.Send(r.status, "answer"); break;
           case Then::Echo: co_await c.Send(r.status, co_await c.ReadBodyAll()); break;
           case Then::ReadSome: {
             // Four bytes are fewer than the body of the case that uses this, so the body is left
             // partly read.
             char head[4];
             co_await c.ReadBody(asio::buffer(head));
             co_await c.Send(r.status, "answer");
             break;
           }
           case Then::BindForm:
             // Storing the parsed form in the context is what lets the log show it. The Echo
             // branch reads the same bytes without storing a form, and its post data stays empty.
             c.PostForm() = frame::ParseForm(co_await c.ReadBodyAll());
             co_await c.Send(r.status, frame::EncodeForm(*c.PostForm()));
             break;
         }
       }},
  };
  asio::io_context ioc;
  frametest::FakeExchange ex(ioc, r.body);
  ex.holdsBody = r.holdsBody;
  auto req = frametest::MakeRequest(r.method, r.target, r.headers, r.version);
  // The path is the target up to the question mark; without one, find gives npos and substr keeps
  // the whole target.
  Context ctx(ex, req, r.target.substr(0, r.target.find('?')), r.clientIp);
  // The context gets a pointer, so the chain has to outlive it; it does, being declared earlier in
  // this function.
  ctx.SetChain(&chain);
  frametest::RunContext(ctx, ioc, [](Context& c) { return c.Next(); });
  // Flush before taking the lines, so that what the request logged is there to be read.
  log.Logger().Flush();
  return {log.Lines(), ex.Response().body(), ex.bodyReads};
}

// A text line without its clock readings: what follows the latency, once
// the line is seen to start with a time, the level and a duration.
std::string afterLatency(const std::string& line) {
  // Group 4 is the rest of the line; groups 1 to 3 are the time zone, the latency and its unit.
  // The latency is quoted only in microseconds, where the unit contains a non-ASCII character.
  // Anything that does not fit comes back with a "malformed: " prefix, so the caller's comparison
  // fails and shows the line.
  static const std::regex shape(
      R"re(time="[0-9T:.+-]+(Z|[+-][0-9]{2}:[0-9]{2})" level=info latency_time=("[0-9.]+µs"|[0-9.]+(ns|ms|s)) (.*))re");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return "malformed: " + line;
  return m[4];
}

// The query keeps its order and escapes, with only secret values replaced by a star. Form fields
// are sorted by byte value, which puts "Access_Token" ahead of "a" because capitals sort first.
// Values that contain a query or form pairs are quoted, while bare paths are not.
TEST(RequestLog, OneLinePerRequestWithEveryField) {
  // The rows cover the ways a form body can end up. If the handler left it alone, the log reads it
  // afterwards; if the handler stored a parsed form, that form is logged. If the handler consumed
  // the body raw or in part, the field stays empty, and a body held back for a go-ahead is not
  // requested by the log.
  struct Case {
    const char* name;
    Request request;
    std::string fields;  // the line after the latency
    bool bodyReadByTheLog = false;
  };
  // Every secret holds "Zq", which nothing else does.
  const Case cases[] = {
      {"GET with a query and a referer",
       {http::verb::get,
        "/pelix/api/v1/clients?page=1&token=Zq1&x=a%20b",
        {{"Referer", "http://ui.example/app?sid=Zq2&tab=3"}},
        ""},
       "request_client_ip=127.0.0.1 request_method=GET request_post_data= request_proto=HTTP/1.1 "
       "request_referer=\"http://ui.example/app?sid=*&tab=3\" "
       "request_uri=\"/pelix/api/v1/clients?page=1&token=*&x=a%20b\" response_status_code=200"},
      {"GET without a query, HTTP/1.0, another client, status of the handler",
       {http::verb::get, "/pelix/api/v1/laninfo", {}, "", Then::Answer, 404, "198.18.1.1", 10},
       "request_client_ip=198.18.1.1 request_method=GET request_post_data= request_proto=HTTP/1.0 "
       "request_referer= request_uri=/pelix/api/v1/laninfo response_status_code=404"},
      {"form POST: fields in name order, secrets masked",
       {http::verb::post, "/login", {{"Content-Type", FORM}}, "user=bob&password=Zq3&Access_Token=Zq4&a=1+2"},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data=\"Access_Token=*&a=1+2&password=*&user=bob\" "
       "request_proto=HTTP/1.1 request_referer= request_uri=/login response_status_code=200",
       true},
      {"form POST with parameters and odd case in its type",
       {http::verb::post,
        "/login?pwd=Zq5",
        {{"Content-Type", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"}},
        "sid=Zq6&n=%C3%A9"},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data=\"n=%C3%A9&sid=*\" request_proto=HTTP/1.1 "
       "request_referer= request_uri=\"/login?pwd=*\" response_status_code=200",
       true},
      {"form POST the handler parsed itself: its form is logged",
       {http::verb::post, "/bind", {{"Content-Type", FORM}}, "b=2&gatex_token=Zq7", Then::BindForm, 201},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data=\"b=2&gatex_token=*\" "
       "request_proto=HTTP/1.1 request_referer= request_uri=/bind response_status_code=201"},
      {"form POST the handler read raw: no post data",
       {http::verb::post, "/raw", {{"Content-Type", FORM}}, "token=Zq8&c=3", Then::Echo},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/raw response_status_code=200"},
      {"form POST the handler read in part: the rest is not logged",
       {http::verb::post, "/part", {{"Content-Type", FORM}}, "token=ZqK&d=4", Then::ReadSome},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/part response_status_code=200"},
      {"JSON body: not a form, not read",
       {http::verb::post, "/json", {{"Content-Type", "application/json"}}, R"({"password":"Zq9"})"},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/json response_status_code=200"},
      {"JSON body the handler read",
       {http::verb::post, "/json", {{"Content-Type", "application/json"}}, R"({"password":"ZqA"})", Then::Echo},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/json response_status_code=200"},
      {"form PUT: only POST forms are read",
       {http::verb::put, "/put", {{"Content-Type", FORM}}, "password=ZqB"},
       "request_client_ip=127.0.0.1 request_method=PUT request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/put response_status_code=200"},
      {"form POST held back for a go-ahead: not asked for",
       {http::verb::post,
        "/held",
        {{"Content-Type", FORM}, {"Expect", "100-continue"}},
        "password=ZqC",
        Then::Answer,
        401,
        "127.0.0.1",
        11,
        true},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data= request_proto=HTTP/1.1 "
       "request_referer= request_uri=/held response_status_code=401"},
      {"form POST held back that the handler asked for",
       {http::verb::post,
        "/held",
        {{"Content-Type", FORM}, {"Expect", "100-continue"}},
        "password=ZqD&e=5",
        Then::BindForm,
        200,
        "127.0.0.1",
        11,
        true},
       "request_client_ip=127.0.0.1 request_method=POST request_post_data=\"e=5&password=*\" request_proto=HTTP/1.1 "
       "request_referer= request_uri=/held response_status_code=200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so exactly one line can be demanded.
    testsupport::CapturedLog log(frame::Level::Info);
    Served s = serve(log, c.request);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(afterLatency(s.lines[0]), c.fields);
    // This marker is part of each secret in the table, so one search catches a leak in the query,
    // the referer or the post data.
    EXPECT_EQ(s.lines[0].find("Zq"), std::string::npos) << s.lines[0];
    // The log reads a body only after the handler, and only when no one else did.
    if (c.request.then == Then::Echo) {
      EXPECT_EQ(s.answer, c.request.body) << "the handler got the whole body";
    } else if (c.request.then == Then::Answer) {
      // Compares only whether there was a read, not how many, since the body may be taken in
      // several pieces.
      EXPECT_EQ(s.bodyReads > 0, c.bodyReadByTheLog) << s.bodyReads;
    }
  }
}

// Both handlers run after the log has started, so a log that read the body up front would leave
// them with nothing or with a part of these 100,000 and more bytes.
TEST(RequestLog, FormHandlersStillGetTheWholeBody) {
  // A form the log would read, ahead of handlers that read it themselves:
  // the log must not take it from them.
  const std::string body = "password=ZqE&" + std::string(100000, 'f') + "=1";
  for (Then then : {Then::Echo, Then::BindForm}) {
    testsupport::CapturedLog log(frame::Level::Info);
    Served s = serve(log, {http::verb::post, "/p", {{"Content-Type", FORM}}, body, then});
    // The binding handler answers with the form encoded again, which may order the fields
    // differently from the input, so the expected text takes the same route through parsing and
    // encoding.
    EXPECT_EQ(s.answer, then == Then::Echo ? body : frame::EncodeForm(frame::ParseForm(body)));
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].find("Zq"), std::string::npos);
  }
}

TEST(RequestLog, FormBeyondItsLimitIsReadUpToTheLimitOnly) {
  // The padding ends exactly at the limit: the length the cut line shows is
  // that of the padding alone, what follows it is never read.
  const std::string pad = "pad=" + std::string(frame::MAX_LOGGED_FORM_BYTES - 4, 'x');
  testsupport::CapturedLog log(frame::Level::Info);
  // The pad field is 4 bytes of "pad=" plus the limit minus 4, exactly the limit. The two fields
  // after it lie wholly beyond, and the password among them must never be read.
  Served s = serve(log, {http::verb::post, "/big", {{"Content-Type", FORM}}, pad + "&late=1&password=ZqF"});
  ASSERT_EQ(s.lines.size(), 1u);
  const std::string data = testsupport::FieldOf(s.lines[0], "request_post_data");
  EXPECT_EQ(data.substr(0, 8), "pad=xxxx");
  // Two limits apply: one on how much of the form is read, and a smaller one on how much of a
  // value is written. The 32 bytes leave room for the mark that the logger adds where it cuts.
  EXPECT_LT(data.size(), frame::MAX_LOGGED_VALUE_BYTES + 32) << "cut by the logger";
  // The mark states the length before the cut. It equals the read limit exactly, so a single byte
  // read beyond the padding would change the number and fail the test.
  EXPECT_NE(data.find("\u2026(" + std::to_string(frame::MAX_LOGGED_FORM_BYTES) + " bytes)"), std::string::npos)
      << data.substr(data.size() - 40);
}

TEST(RequestLog, FileLineHoldsTheSameFieldsAsJson) {
  // Declared before the log, so the directory object is destroyed after the log that writes into
  // it.
  testsupport::TempDir dir("request_log");
  frame::LoggerOptions o;
  o.logDir = dir.String();
  o.linkName = "webframework.log";
  testsupport::CapturedLog log(o);
  // The returned text lines are ignored: the call is made for the line it leaves in the file, and
  // serve has flushed the logger before it returns.
  serve(log, {http::verb::post,
              "/login?token=ZqG&x=1",
              {{"Content-Type", FORM}, {"Referer", "/ui?pwd=ZqH"}},
              "user=bob&password=ZqI",
              Then::Answer,
              403,
              "198.18.1.1"});
  auto file = testsupport::LogFileLines(dir.Path());
  ASSERT_EQ(file.size(), 1u);
  // In the file the latency is a bare integer instead of a number with a unit, and the keys are in
  // alphabetical order, which puts "time" last. The single group captures the request fields in
  // between.
  static const std::regex shape(
      R"re(\{"latency_time":[0-9]+,"level":"info","msg":"",(.*),"time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file[0], m, shape)) << file[0];
  EXPECT_EQ(m[1],
            R"("request_client_ip":"198.18.1.1","request_method":"POST",)"
            R"("request_post_data":"password=*\u0026user=bob","request_proto":"HTTP/1.1",)"
            R"("request_referer":"/ui?pwd=*","request_uri":"/login?token=*\u0026x=1","response_status_code":403)");
}

}  // namespace
