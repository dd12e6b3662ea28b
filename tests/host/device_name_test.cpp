/*
 * Asks the device-name handler for its answer with a small script in place of the real reader
 * program, and compares the whole JSON body. The fixture keeps both paths in a temporary
 * directory, and each test decides which of the two files exist before it asks. The paths are
 * passed when a handler is made, so a test sets them first and then builds its requests.
 */
#include "host/device_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using testsupport::CapturedLog;
using testsupport::TempDir;

class DeviceNameTest : public ::testing::Test {
 protected:
  DeviceNameTest() : paths_{dir_ / "getcfg", dir_ / "sysbase.conf"} {}

  std::string Ask() {
    return hosttest::AskJson(GetDeviceName(paths_, log_.Logger()), "/x/api/v1/hbx/device_name?q=1", "198.18.1.1");
  }

  // Declared before paths_ because members are initialised in declaration order and paths_ is
  // built from this directory.
  TempDir dir_;
  HostPaths paths_;
  CapturedLog log_;
};

TEST_F(DeviceNameTest, AnswersTheConfiguredName) {
  struct Case {
    std::string configured;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"NAS-01", R"({"error_code":0,"error_message":"","result":"NAS-01"})"},
      {"", R"({"error_code":0,"error_message":"","result":""})"},  // empty still gives a result
      {"A<&>\"B", R"({"error_code":0,"error_message":"","result":"A\u003c\u0026\u003e\"B"})"},
  };
  hosttest::WriteFakeGetcfg(paths_.getcfg);
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before Ask
    // starts the reader. Opening truncates, so each case replaces the last.
    std::ofstream(paths_.sysbaseConf) << hosttest::SysbaseIni(c.configured);
    EXPECT_EQ(Ask(), c.answer);
  }
}

TEST_F(DeviceNameTest, FailedLookupAnswersContactSupport) {
  const std::string want = R"({"error_code":10000,"error_message":"Please contact support team, get hostname fail"})";
  EXPECT_EQ(Ask(), want) << "reader missing";
  hosttest::WriteFakeGetcfg(paths_.getcfg);
  EXPECT_EQ(Ask(), want) << "configuration file missing: the reader fails";
}

// Lookups whose reader hangs (more of them than the service has threads)
// answer at their time limit; the others, on the same loop, answer at once.
TEST_F(DeviceNameTest, HungLookupsHoldOnlyTheirOwnAnswers) {
  constexpr std::chrono::milliseconds LIMIT{2000};
  hosttest::WriteFakeGetcfg(paths_.getcfg);
  std::ofstream(paths_.sysbaseConf) << hosttest::SysbaseIni("NAS-01");
  paths_.limits.time = LIMIT;
  // Copied after the limit is set, so both kinds of lookup run under 2000 ms and differ in the
  // reader alone.
  HostPaths hung = paths_;
  hung.getcfg = dir_ / "hung-getcfg";
  std::ofstream(hung.getcfg) << "#!/bin/bash\nexec sleep 600\n";
  ::chmod(hung.getcfg.c_str(), 0755);

  const std::string target = "/x/api/v1/hbx/device_name";
  std::vector<std::pair<frame::NamedHandler, std::string>> asks;
  for (int i = 0; i < 5; ++i) asks.emplace_back(GetDeviceName(hung, log_.Logger()), target);
  for (int i = 0; i < 3; ++i) asks.emplace_back(GetDeviceName(paths_, log_.Logger()), target);
  const auto answers = hosttest::AskAllJson(asks, "127.0.0.1");

  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    // Answers are matched to requests by position: 0 to 4 hang, 5 to 7 work and must finish within
    // 1000 ms.
    if (i < 5) {
      EXPECT_EQ(answers[i].body,
                R"({"error_code":10000,"error_message":"Please contact support team, get hostname fail"})");
      EXPECT_GE(answers[i].after, LIMIT);
    } else {
      EXPECT_EQ(answers[i].body, R"({"error_code":0,"error_message":"","result":"NAS-01"})");
      EXPECT_LT(answers[i].after, LIMIT / 2) << "waited for a hung lookup";
    }
  }
}

}  // namespace
}  // namespace host
