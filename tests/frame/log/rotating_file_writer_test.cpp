/*
 * Drives a RotatingFileWriter against real files in a temp directory and checks what ends up on
 * disk: names, modes, link target, contents and which old files are gone. Time is the fixture's
 * now_, which the writer reads through its clock option, so a test crosses midnight or a check
 * interval by assigning to it. A test prepares the directory first, then builds the writer and
 * calls Write, since the first entry is what opens the file and starts the clean-up.
 * WaitForDeletions comes before checks on deleted files, and rotation failures collect in errors_
 * while write failures come back from Write.
 */
#include "frame/log/rotating_file_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/filling_disk.h"
#include "support/temp_dir.h"

namespace frame {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Every byte handed over went into the file.
::testing::AssertionResult written(const Result<std::size_t>& r) {
  if (r.Ok()) return ::testing::AssertionSuccess();
  // The error is dereferenced only on this path, where Ok() is false, so a failed assertion shows
  // the writer's own message.
  return ::testing::AssertionFailure() << *r.error;
}

// Reads the fields in the process's current zone, so the result depends on TZ at the time of the
// call. With the fixture's zone, eight hours ahead of UTC, 2024-02-01 07:59 local is 2024-01-31
// 23:59 UTC.
TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A temp directory, a fixed local zone east of UTC (so local and UTC midnight
// differ), a strict umask (so modes must be set explicitly) and a fake clock.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv call that follows may invalidate the
    // pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "XYZ-8", 1);
    ::tzset();
    // With 077 a plain creation mode of 0755 would come out as 0700 and 0644 as 0600, so the mode
    // checks fail unless the writer sets modes itself.
    oldUmask_ = ::umask(077);
    now_ = localTime(2024, 1, 31, 23, 59, 0);  // after the zone is set
    // The logs directory is not created here. Tests that place files in it call mkdir first; the
    // others leave it to the writer.
    dir_ = root_ / "logs";
    link_ = dir_ + "/webframework.log";
  }

  // Zone and umask belong to the whole process, so they are put back for whatever test runs next.
  void TearDown() override {
    ::umask(oldUmask_);
    // An unset TZ and an empty one are different states, which is why the old value is optional
    // and the unset case goes through unsetenv.
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Takes link_ as it is at the time of the call, so a test that wants another path must assign
  // link_ first. The callbacks capture the fixture, so a writer must not outlive it; the tests
  // keep theirs in local variables.
  RotatingFileOptions writerOptions() {
    RotatingFileOptions o;
    o.linkPath = link_;
    // The clock returns now_ afresh on each call, so a later assignment moves time for a writer
    // that is already built.
    o.clock = [this] { return now_; };
    o.errorSink = [this](std::string_view s) { errors_.emplace_back(s); };
    return o;
  }

  std::unique_ptr<RotatingFileWriter> makeWriter() { return std::make_unique<RotatingFileWriter>(writerOptions()); }

  // Creates a file with the given modification time.
  static void touch(const std::string& path, TimePoint mtime) {
    // The temporary stream is flushed and closed at the end of this statement. Were it still open,
    // a late write would overwrite the modification time set below.
    std::ofstream(path) << "old\n";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Follows a symlink to its target, and gives an empty string for a missing file, so an absent
  // file and an empty one look the same here.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string linkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length has to come from its return value. A
    // missing path or one that is not a link gives an empty string.
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }

  static mode_t mode(const std::string& path) {
    struct stat st {};
    // The mask drops the file type bits and keeps the permission bits, so results compare directly
    // with values such as 0644. A failed stat gives 0.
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
  // The last millisecond before midnight still belongs to the old day; the next check, one
  // millisecond later, gets the new name.
  EXPECT_EQ(w->FileNameFor(localTime(2024, 1, 31, 23, 59, 59) + 999ms), link_ + ".202401310000");
  EXPECT_EQ(w->FileNameFor(localTime(2024, 2, 1, 0, 0, 0)), link_ + ".202402010000");
  // 07:59 local is still the previous UTC day; the name follows the local day.
  EXPECT_EQ(w->FileNameFor(localTime(2024, 2, 1, 7, 59, 0)), link_ + ".202402010000");
  EXPECT_EQ(w->FileNameFor(localTime(2024, 12, 31, 12, 0, 0)), link_ + ".202412310000");
}

TEST_F(RotatingFileWriterTest, ShorterPeriodCountsFromMidnight) {
  auto o = writerOptions();
  // Six-hour periods start at 00:00, 06:00, 12:00 and 18:00 local, so 13:05 maps to 1200. Periods
  // counted from UTC midnight would start at 08:00 and 14:00 local, and 13:05 would give 0800
  // instead.
  o.period = std::chrono::hours(6);
  RotatingFileWriter w(std::move(o));
  EXPECT_EQ(w.FileNameFor(localTime(2024, 1, 31, 5, 59, 0)), link_ + ".202401310000");
  EXPECT_EQ(w.FileNameFor(localTime(2024, 1, 31, 13, 5, 0)), link_ + ".202401311200");
}

TEST_F(RotatingFileWriterTest, CreatesMissingDirectoryAndFileWithFixedModes) {
  // Two directory levels are missing, and link_ is changed before the writer takes its options.
  link_ = root_ / "a/b/webframework.log";
  auto w = makeWriter();
  EXPECT_FALSE(exists(root_ / "a")) << "nothing is opened before the first entry";
  ASSERT_TRUE(written(w->Write("one\n")));
  EXPECT_EQ(mode(root_ / "a"), 0755u);
  EXPECT_EQ(mode(root_ / "a/b"), 0755u);
  EXPECT_EQ(mode(link_ + ".202401310000"), 0644u);
  EXPECT_EQ(linkTarget(link_), link_ + ".202401310000");
  EXPECT_EQ(read(link_), "one\n");
  // The lock and the temporary link used during rotation must both be gone once the entry is
  // written.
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
  // The two ages bracket the default limit: eight days is past it, six days is not. The lock file
  // and the file with another base name are far older still, yet must survive because of their
  // names.
  touch(expired, now_ - 8 * 24h);
  touch(young, now_ - 6 * 24h);
  touch(staleLock, now_ - 30 * 24h);
  touch(foreign, now_ - 30 * 24h);

  auto w = makeWriter();
  ASSERT_TRUE(written(w->Write("a\n")));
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
  // 23:59:00 plus 59 seconds is 23:59:59, the last second of the same period, so the entry is
  // appended to the first day's file.
  now_ += 59s;
  ASSERT_TRUE(written(w->Write("b\n")));
  w->WaitForDeletions();
  EXPECT_TRUE(exists(expiredLater));
  EXPECT_EQ(read(day1), "a\nb\n");

  // Five seconds into the next day the period changes, so this write opens a new file and runs the
  // clean-up that takes expiredLater. The young file is now six days and 65 seconds old, still
  // within the limit.
  now_ = localTime(2024, 2, 1, 0, 0, 5);
  ASSERT_TRUE(written(w->Write("c\n")));
  w->WaitForDeletions();
  const std::string day2 = link_ + ".202402010000";
  EXPECT_EQ(linkTarget(link_), day2);
  EXPECT_EQ(read(day2), "c\n");
  EXPECT_EQ(read(day1), "a\nb\n");
  EXPECT_EQ(mode(day2), 0644u);
  EXPECT_FALSE(exists(expiredLater));
  EXPECT_TRUE(exists(young));
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Expired files go where the writer is told to delete them: a job handed
// aside leaves them in place until it runs; without a place, or when the
// place refuses the job, the writer deletes them itself. Entries are
// written either way.
TEST_F(RotatingFileWriterTest, ExpiredFilesAreDeletedWhereTheWriterIsTold) {
  struct Case {
    const char* name;
    bool runner;   // a place to run jobs is given
    bool refuses;  // and it refuses them
    // Whether the expired file is already gone when Write returns, before any job is run or waited
    // for.
    bool goneAtOnce;
  };
  const std::vector<Case> cases = {
      {"no place", false, false, true},
      {"handed aside", true, false, false},
      {"refused", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory; otherwise the day's file from the previous case
    // would be appended to and the content check would fail.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    const std::string expired = link_ + ".202401200000";
    touch(expired, now_ - 8 * 24h);
    // Declared before the writer, so the vector that the callback pushes into is destroyed after
    // it.
    std::vector<std::function<void()>> jobs;
    RotatingFileOptions o = writerOptions();
    if (c.runner) {
      o.runAside = [&, refuses = c.refuses](std::function<void()> job) -> Error {
        // A returned message means the job was refused, and nullopt means it was taken over.
        if (refuses) return "queue full";
        jobs.push_back(std::move(job));
        return std::nullopt;
      };
    }
    auto w = std::make_unique<RotatingFileWriter>(std::move(o));
    ASSERT_TRUE(written(w->Write("a\n")));
    // Looked at before WaitForDeletions on purpose, since the point is what Write itself has done
    // by now.
    EXPECT_EQ(exists(expired), !c.goneAtOnce);
    EXPECT_EQ(read(link_), "a\n");
    for (auto& job : jobs) job();
    jobs.clear();
    w->WaitForDeletions();
    EXPECT_FALSE(exists(expired));
  }
  EXPECT_TRUE(errors_.empty());
}

// A job dropped unrun (a pool that stops) does not leave a caller waiting.
TEST_F(RotatingFileWriterTest, ADroppedCleanUpDoesNotHoldWaiters) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  touch(link_ + ".202401200000", now_ - 8 * 24h);
  RotatingFileOptions o = writerOptions();
  o.runAside = [](std::function<void()> job) -> Error {
    // Takes the job over and destroys it unrun at the end of the call, while the return value
    // still reports it as accepted.
    std::function<void()> dropped = std::move(job);
    return std::nullopt;
  };
  auto w = std::make_unique<RotatingFileWriter>(std::move(o));
  ASSERT_TRUE(written(w->Write("a\n")));
  w->WaitForDeletions();  // returns
}

TEST_F(RotatingFileWriterTest, LeftoverLockSkipsLinkAndCleanUpButEntriesAreWritten) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string day = link_ + ".202401310000";
  const std::string expired = link_ + ".202401200000";
  // The lock for today's file is there before the writer starts, so the rotation cannot take it.
  touch(day + "_lock", now_ - 1h);
  touch(expired, now_ - 8 * 24h);

  auto w = makeWriter();
  ASSERT_TRUE(written(w->Write("a\n")));
  ASSERT_TRUE(written(w->Write("b\n")));
  w->WaitForDeletions();

  // Two entries were written but one error is reported: the failed rotation is not reported again
  // for the second entry of the period.
  ASSERT_EQ(errors_.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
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
  ASSERT_TRUE(written(w->Write("new\n")));
  EXPECT_EQ(read(day), "old\nnew\n");
  EXPECT_EQ(mode(day), 0600u) << "an existing file keeps its mode";
  EXPECT_EQ(linkTarget(link_), day);
}

TEST_F(RotatingFileWriterTest, UnopenableFileIsReportedPerEntry) {
  // A regular file stands where a directory is needed, so creating the path fails for any user,
  // root included, which a permission bit would not ensure.
  std::ofstream(root_ / "plain") << "x";
  link_ = root_ / "plain/logs/webframework.log";
  auto w = makeWriter();
  EXPECT_FALSE(w->Write("a\n").Ok());
  EXPECT_FALSE(w->Write("b\n").Ok());
  EXPECT_TRUE(errors_.empty()) << "open failures are returned, not reported as rotation";
}

TEST_F(RotatingFileWriterTest, LinkIsReplacedOverAnExistingLink) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // The link points at a file of the day before that does not exist. symlink refuses a name
  // already taken, so the writer has to replace the link rather than just create one.
  ASSERT_EQ(::symlink((link_ + ".202401300000").c_str(), link_.c_str()), 0);
  auto w = makeWriter();
  ASSERT_TRUE(written(w->Write("a\n")));
  EXPECT_EQ(linkTarget(link_), link_ + ".202401310000");
}

TEST_F(RotatingFileWriterTest, AWriteThatRunsOutOfSpaceLeavesOnlyWholeLines) {
  const std::string batch = "aaa\nbbbb\ncc\n";
  struct Case {
    std::size_t room;
    std::size_t kept;  // bytes of batch that count as written
  };
  // The lines of the batch end at bytes 4, 9 and 12. With room for 6, "aaa" and its newline fit
  // plus two bytes of the second line; those two must go again, leaving 4.
  const std::vector<Case> cases = {
      {0, 0}, {2, 0},  // the first line cut: nothing of the batch stays
      {4, 4}, {6, 4},  // the first line whole, the second cut off again
      {9, 9}, {11, 9}, {12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room));
    testsupport::TempDir dir("rfw-full");
    // Set before writerOptions() so that each case writes into a directory of its own.
    link_ = dir / "webframework.log";
    const std::string day = link_ + ".202401310000";
    testsupport::FillingDisk disk;
    auto o = writerOptions();
    o.writeCall = disk;
    RotatingFileWriter w(std::move(o));
    // Exactly enough for the four bytes of the first entry, which must succeed before space is
    // made short.
    disk.SetRoom(4);
    ASSERT_TRUE(written(w.Write("old\n")));

    disk.SetRoom(c.room);
    auto r = w.Write(batch);
    EXPECT_EQ(r.Ok(), c.kept == batch.size());
    // The count is meaningful next to an error too: it tells how much of the batch stayed in the
    // file.
    EXPECT_EQ(r.value, c.kept);
    if (!r.Ok()) {
      EXPECT_THAT(*r.error, ::testing::HasSubstr("No space left on device"));
    }
    EXPECT_EQ(read(day), "old\n" + batch.substr(0, c.kept));

    // Space returns: the next entry starts a line of its own.
    disk.SetRoom(100);
    ASSERT_TRUE(written(w.Write("next\n")));
    EXPECT_EQ(read(day), "old\n" + batch.substr(0, c.kept) + "next\n");
  }
}

TEST_F(RotatingFileWriterTest, RemovedFileOrDirectoryIsMadeAgainWithinTheCheckInterval) {
  const std::string day = link_ + ".202401310000";
  struct Case {
    const char* what;
    std::function<void()> remove;
  };
  // After the first two removals nothing is at the path; after a move the open file lives on under
  // another name; after a replacement the path exists but is a different file, so a mere existence
  // check would miss it.
  const std::vector<Case> cases = {
      {"file removed", [&] { std::filesystem::remove(day); }},
      {"directory removed", [&] { std::filesystem::remove_all(dir_); }},
      {"file moved away", [&] { std::filesystem::rename(day, dir_ + "/moved"); }},
      {"file replaced",
       [&] {
         std::filesystem::rename(day, dir_ + "/moved");
         std::ofstream(day) << "other\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    auto w = makeWriter();
    ASSERT_TRUE(written(w->Write("a\n")));
    c.remove();
    // What the path holds once the file is taken away: the replacement's "other" line in the last
    // case, otherwise nothing.
    const std::string before = exists(day) ? read(day) : "";

    // The path is not looked at for every entry.
    now_ += 500ms;
    ASSERT_TRUE(written(w->Write("b\n")));
    // The entry went to the file still held open, so the write succeeds though nothing changes at
    // the path.
    EXPECT_EQ(exists(day) ? read(day) : "", before);

    // One second has now passed since the first entry, and this write finds the path changed,
    // opens it again and restores the link.
    now_ += 500ms;
    ASSERT_TRUE(written(w->Write("c\n")));
    EXPECT_EQ(read(day), before + "c\n");
    EXPECT_EQ(linkTarget(link_), day);
    EXPECT_EQ(mode(dir_), 0755u);
    ASSERT_TRUE(written(w->Write("d\n")));
    EXPECT_EQ(read(day), before + "c\nd\n");
    now_ = localTime(2024, 1, 31, 23, 59, 0);
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// The log's files in the order they were written: older periods first, a
// period's parts by number, the period's file itself last.
std::vector<std::string> logFilesInOrder(const std::string& dir, const std::string& base) {
  // Sorting compares the stamp first and then the part as a number, so part 10 comes after part 2.
  std::vector<std::pair<std::pair<std::string, unsigned long long>, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The link's own name has no dot after the base and drops out here. is_regular_file looks
    // through links, hence the separate is_symlink check.
    if (name.rfind(base + ".", 0) != 0 || !e.is_regular_file() || e.is_symlink()) continue;
    std::string tail = name.substr(base.size() + 1);
    std::string stamp = tail.substr(0, 12);
    // In "202401310000.12" the stamp takes 12 characters and the dot one, so the number starts at
    // 13. A name without a part gets the largest value and sorts last in its period.
    unsigned long long part = tail.size() > 13 ? std::stoull(tail.substr(13)) : ~0ULL;
    found.push_back({{stamp, part}, e.path().string()});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

std::string numberedLine(int i) {
  std::string n = std::to_string(i);
  // The fixed text takes 16 bytes with the newline, and number plus padding take 84, so a line is
  // 100 bytes whatever the number of digits.
  return "{\"n\":" + n + ",\"pad\":\"" + std::string(84 - n.size(), 'p') + "\"}\n";  // 100 bytes
}

TEST_F(RotatingFileWriterTest, SizeBoundKeepsTheNewestEntriesInOrder) {
  constexpr std::uint64_t BOUND = 4000;
  constexpr int LINES = 250;  // six times the bound
  struct Case {
    const char* what;
    int linesPerWrite;
  };
  const std::vector<Case> cases = {
      {"one line per write", 1}, {"seven lines per write", 7}, {"writes past the bound", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    auto o = writerOptions();
    o.maxTotalBytes = BOUND;
    RotatingFileWriter w(std::move(o));
    for (int i = 0; i < LINES; i += c.linesPerWrite) {
      std::string batch;
      // The last batch may be shorter: 250 lines in sevens leave five.
      for (int j = i; j < std::min(LINES, i + c.linesPerWrite); ++j) batch += numberedLine(j);
      ASSERT_TRUE(written(w.Write(batch)));
      // At most 250 ms pass in a case, so all entries stay within one day and the parts come from
      // size alone.
      now_ += 1ms;
    }
    const std::string day = link_ + ".202401310000";
    EXPECT_EQ(linkTarget(link_), day);
    auto files = logFilesInOrder(dir_, "webframework.log");
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back(), day);
    std::uintmax_t total = 0;
    std::string all;
    for (const auto& f : files) {
      total += std::filesystem::file_size(f);
      all += read(f);
    }
    // The total may exceed the bound by one line of 100 bytes.
    EXPECT_LE(total, BOUND + 100);
    EXPECT_GE(total, BOUND / 2) << "no more is dropped than needed";
    // What is left is the newest entries, whole, in the order written.
    const int first = LINES - static_cast<int>(all.size() / 100);
    std::string want;
    for (int i = first; i < LINES; ++i) want += numberedLine(i);
    EXPECT_EQ(all, want);
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(RotatingFileWriterTest, SizeBoundRemovesOlderDaysFirstAndCountsWhatIsThere) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string older = link_ + ".202401290000";
  const std::string yesterday = link_ + ".202401300000";
  const std::string yesterdayPart = link_ + ".202401300000.1";
  const std::string todayPart = link_ + ".202401310000.1";  // from an earlier run today
  // Each file is 999 characters and a newline, so the four add up to exactly the bound of 4000.
  for (const auto& f : {older, yesterdayPart, yesterday, todayPart}) {
    std::ofstream(f) << std::string(999, 'x') << "\n";
  }
  auto o = writerOptions();
  o.maxTotalBytes = 4000;
  RotatingFileWriter w(std::move(o));
  // 4000 bytes were there already: each new part pushes out the oldest file.
  ASSERT_TRUE(written(w.Write(numberedLine(0))));
  EXPECT_FALSE(exists(older));
  EXPECT_TRUE(exists(yesterdayPart));
  // Ten lines fill a part; the eleventh starts the next.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(written(w.Write(numberedLine(i))));
  // Yesterday's numbered part holds earlier entries than yesterday's own file, so it goes first.
  EXPECT_FALSE(exists(yesterdayPart));
  EXPECT_TRUE(exists(yesterday));
  for (int i = 11; i <= 20; ++i) ASSERT_TRUE(written(w.Write(numberedLine(i))));
  EXPECT_FALSE(exists(yesterday));
  EXPECT_TRUE(exists(todayPart)) << "today's earlier entries go after every older day's";
  EXPECT_EQ(read(link_ + ".202401310000.2"), numberedLine(0) + numberedLine(1) + numberedLine(2) + numberedLine(3) +
                                                 numberedLine(4) + numberedLine(5) + numberedLine(6) + numberedLine(7) +
                                                 numberedLine(8) + numberedLine(9))
      << "parts go on from the highest number found";
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}
}  // namespace
}  // namespace frame
