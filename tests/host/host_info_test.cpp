/*
 * Tests how the host name is obtained by running an external reader, and the file check that
 * decides whether it is run at all. The fixture writes bash scripts in the reader's place, and
 * each leaves a mark when it starts, so a test can tell a refused run from a failed one. Results
 * are compared together with the log entries where the command or its failure should be recorded.
 */
#include "host/host_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

class HostInfoTest : public ::testing::Test {
 protected:
  // A stand-in reader that records each run and then runs `body`.
  void FakeGetcfg(const std::string& body) {
    // The mark is written ahead of `body`, so it is there even if `body` exits with an error.
    // Calling this again replaces the script but keeps the mark.
    std::ofstream(paths_.getcfg) << "#!/bin/bash\necho run >> '" << Marker() << "'\n" << body;
    ::chmod(paths_.getcfg.c_str(), 0755);
  }
  std::string Marker() const { return dir_ / "ran"; }

  // Must stay ahead of paths_, whose initialiser uses it.
  testsupport::TempDir dir_{"hostinfo"};
  HostPaths paths_{dir_ / "getcfg", dir_ / "sysbase.conf"};
  testsupport::CapturedLog log_;
};

TEST_F(HostInfoTest, FileExistsCountsEverythingButDirectories) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "link-file");
  fs::create_symlink(dir_ / "dir", dir_ / "link-dir");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  std::ofstream(dir_ / "empty");

  struct Case {
    fs::path path;
    bool exists;
  };
  // Links are followed, so a link gets the answer of its target and one to a missing target is
  // false. A device such as /dev/null counts although it is not a regular file. A path that goes
  // through a regular file is false, not an error.
  const std::vector<Case> cases = {
      {dir_ / "file", true},
      {dir_ / "empty", true},
      {dir_ / "link-file", true},
      {"/dev/null", true},
      {dir_ / "dir", false},
      {dir_ / "link-dir", false},
      {dir_ / "dangling", false},
      {dir_ / "missing", false},
      {dir_.Path() / "file" / "below", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path.string()), c.exists) << c.path;
  }
}

TEST_F(HostInfoTest, MissingOrDirectoryReaderRunsNothing) {
  const std::string want = "Failed to get HBX GetHostname due to " + paths_.getcfg + " is not exist";

  auto missing = RunNow(GetHostname(paths_, log_.Logger()));
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(*missing.error, want);

  // Puts a directory at the reader's own path, so the same error text is expected for both
  // refusals.
  fs::create_directory(paths_.getcfg);
  auto directory = RunNow(GetHostname(paths_, log_.Logger()));
  ASSERT_FALSE(directory.Ok());
  EXPECT_EQ(*directory.error, want);

  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_THAT(log_.Entries(), ElementsAre()) << "nothing is run, so nothing is logged";
}

TEST_F(HostInfoTest, ReaderGetsSectionKeyAndFileAsFourArguments) {
  // printf repeats its format for each argument, so the count and every argument end in a bar.
  // This shows that "Server Name" arrives as one argument, which the space-separated log entry
  // cannot show.
  FakeGetcfg("printf '%s|' \"$#\" \"$@\"\n");
  auto r = RunNow(GetHostname(paths_, log_.Logger()));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "4|System|Server Name|-f|" + paths_.sysbaseConf + "|");
  EXPECT_THAT(log_.Entries(), Contains("info: " + paths_.getcfg + " System Server Name -f " + paths_.sysbaseConf));
}

TEST_F(HostInfoTest, OnlyLineFeedsAreTrimmedAtBothEnds) {
  struct Case {
    std::string printed;  // printf format written by the reader
    std::string name;
  };
  // Trimming stops at the first other character: in "\r\nNAS\n" the leading carriage return
  // protects the line feed behind it. Output of nothing but line feeds is a success with an empty
  // name.
  const std::vector<Case> cases = {
      {"\\n\\nNAS-01\\n", "NAS-01"},
      {"NAS-01\\r\\n", "NAS-01\r"},
      {"NAS-01", "NAS-01"},
      {" NAS 01 \\t\\n", " NAS 01 \t"},
      {"\\nfirst\\n\\nsecond\\n\\n", "first\n\nsecond"},
      {"\\r\\nNAS\\n", "\r\nNAS"},
      {"\\n\\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    FakeGetcfg("printf '" + c.printed + "'\n");
    auto r = RunNow(GetHostname(paths_, log_.Logger()));
    ASSERT_TRUE(r.Ok()) << *r.error;
    EXPECT_EQ(r.value, c.name);
  }
}

TEST_F(HostInfoTest, WarningOnStderrWithSuccessBecomesPartOfName) {
  // Both output streams end up in one text, in the order written, so the warning comes before the
  // name.
  FakeGetcfg("echo 'warning: stale lock' >&2\necho NAS-01\n");
  auto r = RunNow(GetHostname(paths_, log_.Logger()));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "warning: stale lock\nNAS-01");
}

TEST_F(HostInfoTest, FailingReaderGivesFixedError) {
  FakeGetcfg("echo NAS-01\nexit 1\n");
  auto r = RunNow(GetHostname(paths_, log_.Logger()));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(*r.error, "Failed to getcfg");
  // The name printed before the failure is not passed on.
  EXPECT_EQ(r.value, "");
  EXPECT_TRUE(fs::exists(Marker()));
  // The entry itself ends in a line feed, and Contains compares whole entries, so it has to be
  // spelled out.
  EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with exit status 1\n"));
}

}  // namespace
}  // namespace host
