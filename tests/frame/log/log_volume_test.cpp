// What one request can add to the logs: a peer's oversized values are cut
// in every output (request log on standard error and in the file, access
// log on standard output), and its secrets show in none.

#include <gtest/gtest.h>

#include "frame/http/access_log.h"
#include "frame/http/engine.h"
#include "frame/http/recovery.h"
#include "frame/http/request_log.h"
#include "frame/log/logger.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using frame::Context;

class LogVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Use(frame::AccessLog({stdout_.Sink()}));
    engine_.Use(frame::Recovery(stderr_.Sink()));
    engine_.Use(frame::APILog(stderr_.Logger()));
  }

  int post(std::string target, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    asio::io_context ioc;
    frametest::FakeExchange ex(ioc, body);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    auto req = frametest::MakeRequest(http::verb::post, target, headers);
    std::string path = target.substr(0, target.find('?'));
    Context ctx(ex, req, path, "127.0.0.1");
    frametest::RunContext(ctx, ioc, [&](Context& c) { return engine_.Serve(c); });
    return ex.Response().result_int();
  }

  static frame::LoggerOptions withFiles(const testsupport::TempDir& dir) {
    frame::LoggerOptions o;
    o.logDir = dir.String();
    o.linkName = "webframework.log";
    return o;
  }

  testsupport::TempDir dir_{"log_volume"};
  testsupport::CapturedLines stdout_;
  testsupport::CapturedLog stderr_{withFiles(dir_)};
  frame::Engine engine_{frame::EngineOptions{}};
};

TEST_F(LogVolume, TenMegabyteFormAddsOneCutLineToEachOutput) {
  const std::string data(9999990, 'd');
  const std::string query = "token=Zq-query-secret&q=" + std::string(100000, 'q');
  EXPECT_EQ(post("/upload?" + query, "data=" + data + "&password=Zq-form-secret",
                 {{"Authorization", "Bearer Zq-header-secret"}}),
            404);

  // The form as logged is "data=...&password=*": its full length is shown.
  const std::size_t loggedForm = 5 + data.size() + 11;
  const std::string cutForm = "\u2026(" + std::to_string(loggedForm) + " bytes)";
  // The target as logged is "/upload?token=*&q=...": the secret's 15 bytes shown as "*".
  const std::string cutUri = "\u2026(" + std::to_string(8 + query.size() - 14) + " bytes)";

  auto text = stderr_.Lines();
  auto file = testsupport::LogFileLines(dir_.Path());
  auto access = stdout_.Lines();
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(access.size(), 1u);
  for (const auto* lines : {&text, &file, &access}) {
    const std::string& line = lines->front();
    EXPECT_LT(line.size(), 4 * frame::MAX_LOGGED_VALUE_BYTES) << line.substr(0, 120);
    EXPECT_EQ(line.find("Zq"), std::string::npos) << line.substr(0, 120);
  }
  for (const auto* line : {&text[0], &file[0]}) {
    EXPECT_NE(line->find(cutForm), std::string::npos) << cutForm;
    EXPECT_NE(line->find(cutUri), std::string::npos) << cutUri;
  }
  EXPECT_NE(access[0].find("\"/upload?token=*&q=qqq"), std::string::npos);
  EXPECT_NE(access[0].find(cutUri), std::string::npos);
}

}  // namespace
