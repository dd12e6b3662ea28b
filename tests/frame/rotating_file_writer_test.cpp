/*
 * Checks a RotatingFileWriter that takes its settings as constructor arguments and whose Write
 * returns an optional error, nullopt meaning success. Each test lays out files in a temp
 * directory, writes entries while now_ serves as the writer's clock, and then inspects the
 * directory with the fixture's static helpers. Moving now_ past local midnight makes the next
 * Write rotate. Deletions are waited for before old files are looked at, and errors_ receives
 * rotation failures alone.
 */
#include "frame/rotating_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace frame {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// mktime interprets the fields in the zone in force at the call, so the fixture sets TZ before
// using it. Year and month are shifted because std::tm counts from 1900 and from 0.
TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A temp directory, a fixed local zone east of UTC (so local and UTC midnight
// differ), a strict umask (so modes must be set explicitly) and a fake clock.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "XYZ-8", 1);
    ::tzset();
    // umask returns the previous mask, which TearDown needs to put back.
    oldUmask_ = ::umask(077);
    now_ = localTime(2024, 1, 31, 23, 59, 0);  // after the zone is set
    dir_ = root_ / "logs";
    link_ = dir_ + "/webframework.log";
  }

  void TearDown() override {
    ::umask(oldUmask_);
    // Tells a TZ that was set, even to an empty value, from one that was not set at all.
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  std::unique_ptr<RotatingFileWriter> makeWriter() {
    // Uses the current link_, so a test with another path assigns it before calling this. The
    // lambdas refer to the fixture, and now_ is read anew each time the clock is called.
    return std::make_unique<RotatingFileWriter>(
        link_, RotatingFileWriter::DEFAULT_MAX_AGE, RotatingFileWriter::DEFAULT_PERIOD, [this] { return now_; },
        [this](std::string_view s) { errors_.emplace_back(s); });
  }

  // Creates a file with the given modification time.
  static void touch(const std::string& path, TimePoint mtime) {
    // The stream closes within this statement, so the time stamp set afterwards is not overwritten
    // by a late flush.
    std::ofstream(path) << "old\n";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    // Looks at the link itself, so a dangling one is still reported as present.
    return ::lstat(path.c_str(), &st) == 0;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string linkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // The buffer is not zero-terminated; n gives the length, and a negative n, as for a path that
    // is no link, becomes an empty string.
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }

  static mode_t mode(const std::string& path) {
    struct stat st {};
    // Keeps only the permission bits. A missing file gives 0, which matches none of the modes
    // expected here.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::optional<std::string> oldTz_;
  mode_t oldUmask_ = 0;
  testsupport::TempDir root_{"rfw"};
  std::string dir_, link_;
  TimePoint now_;
  std::vector<std::string> errors_;
};

TEST_F(RotatingFileWriterTest, FileNameStartsAtLocalMidnight) {
  auto w = makeWriter();
  EXPECT_EQ(w->FileNameFor(localTime(2024, 1, 31, 0, 0, 0)), link_ + ".202401310000");
  // Fractions of the last second still count to the old day.
  EXPECT_EQ(w->FileNameFor(localTime(2024, 1, 31, 23, 59, 59) + 999ms), link_ + ".202401310000");
  EXPECT_EQ(w->FileNameFor(localTime(2024, 2, 1, 0, 0, 0)), link_ + ".202402010000");
  // 07:59 local is still the previous UTC day; the name follows the local day.
  EXPECT_EQ(w->FileNameFor(localTime(2024, 2, 1, 7, 59, 0)), link_ + ".202402010000");
  EXPECT_EQ(w->FileNameFor(localTime(2024, 12, 31, 12, 0, 0)), link_ + ".202412310000");
}

TEST_F(RotatingFileWriterTest, ShorterPeriodCountsFromMidnight) {
  // The periods begin at 00:00, 06:00, 12:00 and 18:00 local: 05:59 falls in the first and 13:05
  // in the third. Counted from UTC midnight, 05:59 local would fall in a period starting at 02:00.
  RotatingFileWriter w(link_, RotatingFileWriter::DEFAULT_MAX_AGE, std::chrono::hours(6), [this] { return now_; });
  EXPECT_EQ(w.FileNameFor(localTime(2024, 1, 31, 5, 59, 0)), link_ + ".202401310000");
  EXPECT_EQ(w.FileNameFor(localTime(2024, 1, 31, 13, 5, 0)), link_ + ".202401311200");
}

TEST_F(RotatingFileWriterTest, CreatesMissingDirectoryAndFileWithFixedModes) {
  link_ = root_ / "a/b/webframework.log";
  auto w = makeWriter();
  EXPECT_FALSE(exists(root_ / "a")) << "nothing is opened before the first entry";
  ASSERT_EQ(w->Write("one\n"), std::nullopt);
  // Under the fixture's umask a plain mkdir with 0755 would leave 0700, so both new levels must
  // have had their mode set explicitly.
  EXPECT_EQ(mode(root_ / "a"), 0755u);
  EXPECT_EQ(mode(root_ / "a/b"), 0755u);
  EXPECT_EQ(mode(link_ + ".202401310000"), 0644u);
  EXPECT_EQ(linkTarget(link_), link_ + ".202401310000");
  EXPECT_EQ(read(link_), "one\n");
  EXPECT_FALSE(exists(link_ + ".202401310000_lock"));
  EXPECT_FALSE(exists(link_ + ".202401310000_symlink"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RotatingFileWriterTest, RotatesAtLocalMidnightAndDeletesExpiredFilesOnlyThen) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string expired = link_ + ".202401200000";
  const std::string young = link_ + ".202401250000";
  const std::string staleLock = link_ + ".202401190000_lock";
  const std::string foreign = dir_ + "/other.log.202401010000";
  // Eight days is beyond the default age and six days within it. The other two files are 30 days
  // old but do not have the name of a log file of this writer, so they must stay.
  touch(expired, now_ - 8 * 24h);
  touch(young, now_ - 6 * 24h);
  touch(staleLock, now_ - 30 * 24h);
  touch(foreign, now_ - 30 * 24h);

  auto w = makeWriter();
  ASSERT_EQ(w->Write("a\n"), std::nullopt);
  w->WaitForDeletions();
  const std::string day1 = link_ + ".202401310000";
  EXPECT_EQ(linkTarget(link_), day1);
  EXPECT_FALSE(exists(expired));
  EXPECT_TRUE(exists(young));
  EXPECT_TRUE(exists(staleLock));
  EXPECT_TRUE(exists(foreign));

  // Within the same period nothing is cleaned up, even when a file has expired.
  const std::string expiredLater = link_ + ".202401210000";
  touch(expiredLater, now_ - 9 * 24h);
  // Moves to 23:59:59, still inside the day that the open file belongs to.
  now_ += 59s;
  ASSERT_EQ(w->Write("b\n"), std::nullopt);
  w->WaitForDeletions();
  EXPECT_TRUE(exists(expiredLater));
  EXPECT_EQ(read(day1), "a\nb\n");

  // The first write after midnight rotates and cleans up, which is when expiredLater finally goes;
  // the young file is just over six days old by now.
  now_ = localTime(2024, 2, 1, 0, 0, 5);
  ASSERT_EQ(w->Write("c\n"), std::nullopt);
  w->WaitForDeletions();
  const std::string day2 = link_ + ".202402010000";
  EXPECT_EQ(linkTarget(link_), day2);
  EXPECT_EQ(read(day2), "c\n");
  EXPECT_EQ(read(day1), "a\nb\n");
  EXPECT_EQ(mode(day2), 0644u);
  EXPECT_FALSE(exists(expiredLater));
  EXPECT_TRUE(exists(young));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(RotatingFileWriterTest, LeftoverLockSkipsLinkAndCleanUpButEntriesAreWritten) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string day = link_ + ".202401310000";
  const std::string expired = link_ + ".202401200000";
  // With today's lock already present, the rotation steps are skipped while the day's file is
  // still opened and written.
  touch(day + "_lock", now_ - 1h);
  touch(expired, now_ - 8 * 24h);

  auto w = makeWriter();
  ASSERT_EQ(w->Write("a\n"), std::nullopt);
  ASSERT_EQ(w->Write("b\n"), std::nullopt);
  w->WaitForDeletions();

  // One report for two entries: the second write does not report the rotation again.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("failed to rotate: ", 0), 0u) << errors_[0];
  EXPECT_EQ(errors_[0].back(), '\n');
  EXPECT_EQ(read(day), "a\nb\n");
  EXPECT_FALSE(exists(link_));
  EXPECT_TRUE(exists(expired));
  EXPECT_TRUE(exists(day + "_lock"));
}

TEST_F(RotatingFileWriterTest, ReopensExistingFileForAppending) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string day = link_ + ".202401310000";
  touch(day, now_ - 1h);
  ::chmod(day.c_str(), 0600);

  auto w = makeWriter();
  ASSERT_EQ(w->Write("new\n"), std::nullopt);
  EXPECT_EQ(read(day), "old\nnew\n");
  EXPECT_EQ(mode(day), 0600u) << "an existing file keeps its mode";
  EXPECT_EQ(linkTarget(link_), day);
}

TEST_F(RotatingFileWriterTest, UnopenableFileIsReportedPerEntry) {
  // A directory cannot be made beneath a regular file, so opening fails on each attempt regardless
  // of the user's rights.
  std::ofstream(root_ / "plain") << "x";
  link_ = root_ / "plain/logs/webframework.log";
  auto w = makeWriter();
  EXPECT_NE(w->Write("a\n"), std::nullopt);
  // The second entry must fail as well; an error returned once and then swallowed would hide lost
  // entries.
  EXPECT_NE(w->Write("b\n"), std::nullopt);
  EXPECT_TRUE(errors_.empty()) << "open failures are returned, not reported as rotation";
}

TEST_F(RotatingFileWriterTest, LinkIsReplacedOverAnExistingLink) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // The old target does not exist, so the writer must replace a link that leads nowhere.
  ASSERT_EQ(::symlink((link_ + ".202401300000").c_str(), link_.c_str()), 0);
  auto w = makeWriter();
  ASSERT_EQ(w->Write("a\n"), std::nullopt);
  EXPECT_EQ(linkTarget(link_), link_ + ".202401310000");
}

}  // namespace
}  // namespace frame
