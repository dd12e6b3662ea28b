#include "host/device_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/fake_exchange.h"
#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using testsupport::CapturedLog;
using testsupport::TempDir;

class DeviceNameTest : public ::testing::Test {
 protected:
  DeviceNameTest() : paths_{dir_ / "getcfg", dir_ / "sysbase.conf"} {}

  std::string Ask(frame::WorkerPool& pool) {
    return hosttest::AskJson(GetDeviceName(paths_, pool, log_.Logger()), "/x/api/v1/hbx/device_name?q=1", "198.18.1.1");
  }
  std::string Ask() { return Ask(pool_); }

  TempDir dir_;
  HostPaths paths_;
  CapturedLog log_;
  frame::WorkerPool pool_{{1, 4}};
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

TEST_F(DeviceNameTest, PoolThatCannotRunTheLookupAnswersContactSupport) {
  hosttest::WriteFakeGetcfg(paths_.getcfg);
  std::ofstream(paths_.sysbaseConf) << hosttest::SysbaseIni("NAS-01");
  frame::WorkerPool noThreads({0, 4});
  EXPECT_EQ(Ask(noThreads), R"({"error_code":10000,"error_message":"Please contact support team, get hostname fail"})");
  EXPECT_THAT(log_.Entries(), ::testing::Contains("error: GetDeviceName: no worker thread"));
}

}  // namespace
}  // namespace host
