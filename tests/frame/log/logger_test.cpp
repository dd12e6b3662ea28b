/*
 * Checks Logger from the composing of a message to the bytes that reach its text sink, its log
 * file and its error sink. The fixture's options() points these outputs at members of the fixture
 * and fixes the clock, while SetUp fixes the zone, so whole lines can be compared. Tests with
 * writeInBackground set must call Flush, or let the logger be destroyed, before they read what was
 * written; the others read as soon as the logging calls have returned. Whatever a sink refers to
 * has to outlive the logger, which is why captures are declared before it.
 */
#include "frame/log/logger.h"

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
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/captured_log.h"
#include "support/filling_disk.h"
#include "support/temp_dir.h"

namespace frame {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An unset variable gives Info, but a value that is set and not recognised gives Debug, and that
// includes the empty string. Case is ignored, while spaces and extra letters are not: " info" and
// "warnings" both end up as Debug.
TEST(ParseLevel, LogLevelValues) {
  const std::vector<std::pair<const char*, Level>> cases = {
      {nullptr, Level::Info},   {"info", Level::Info},      {"WARNING", Level::Warning}, {"warn", Level::Warning},
      {"Warn", Level::Warning}, {"error", Level::Error},    {"PANIC", Level::Panic},     {"fatal", Level::Fatal},
      {"debug", Level::Debug},  {"trace", Level::Trace},    {"verbose", Level::Debug},   {"", Level::Debug},
      {" info", Level::Debug},  {"warnings", Level::Debug},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ParseLevel(value), want) << (value ? value : "(unset)");
  }
}

// A space goes between two neighbours only if neither is text. In "a", 1, 2, "b" just the pair 1
// and 2 qualifies, giving "a1 2b".
TEST(Compose, SpaceOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Logger::Compose(), "");
  EXPECT_EQ(Logger::Compose("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Logger::Compose("x", "y"), "xy");
  EXPECT_EQ(Logger::Compose(1, 2, 3), "1 2 3");
  EXPECT_EQ(Logger::Compose("CorsMiddleware method : ", std::string("GET")), "CorsMiddleware method : GET");
  EXPECT_EQ(Logger::Compose("n=", 5, " ok"), "n=5 ok");
  // An ErrorValue counts as a non-text here, so a space separates boom from 7, but none separates
  // it from the text "s" before it.
  EXPECT_EQ(Logger::Compose(true, 1.5, std::string_view("s"), ErrorValue{"boom"}, 7), "true 1.5sboom 7");
  // Integers of every width print as numbers, a char as its character.
  EXPECT_EQ(Logger::Compose('c', std::int64_t{INT64_MIN}, std::uint64_t{UINT64_MAX}, short{-7}, 0u),
            "c -9223372036854775808 18446744073709551615 -7 0");
}

// A logger over a temp log directory with captured outputs, a fixed clock and
// a fixed zone, under a strict umask.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // With this mask a directory created with mode 0755 would come out as 0700, so the test of
    // directory modes notices if the logger leaves them to the umask. The call returns the
    // previous mask, which TearDown puts back.
    oldUmask_ = ::umask(077);
  }

  void TearDown() override {
    ::umask(oldUmask_);
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The sinks capture this, so a logger made from these options must not outlive the fixture; the
  // tests keep it as a local variable. An empty logDir means that no file is written.
  LoggerOptions options(Level threshold, std::string logDir) {
    LoggerOptions o;
    o.threshold = threshold;
    o.textSink = [this](std::string_view s) {
      text_.Append(s);
      // The sink's result tells the logger whether the write worked, and a test can make it false
      // to play a broken output.
      return textSinkWorks_;
    };
    o.logDir = std::move(logDir);
    o.linkName = "webframework.log";
    o.clock = [] { return std::chrono::system_clock::from_time_t(1706708709); };  // 2024-01-31 13:45:09Z
    // Appends without a lock. Tests with a background writer therefore look at errors_ only after
    // Flush or after the logger is gone.
    o.errorSink = [this](std::string_view s) { errors_.emplace_back(s); };
    return o;
  }

  // Returns the lines without their newlines. A file that cannot be opened gives an empty list, so
  // tests check the size before they index.
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::optional<std::string> oldTz_;
  mode_t oldUmask_ = 0;
  testsupport::TempDir root_{"logger"};
  testsupport::CapturedLines text_;
  bool textSinkWorks_ = true;
  std::vector<std::string> errors_;
};

TEST_F(LoggerTest, EntryGoesToStandardErrorAndFile) {
  // Operands 3 and 4 are both numbers, so the message reads "served 3 4 requests". The field named
  // time is renamed in both outputs.
  Logger log(options(Level::Info, root_ / "logs"));
  log.LogFields(Level::Info, {{"latency_time", std::chrono::nanoseconds(850us)}, {"time", std::string("x")}}, "served ",
                3, 4, " requests");
  EXPECT_EQ(text_.Text(),
            "time=\"2024-01-31T13:45:09Z\" level=info msg=\"served 3 4 requests\" fields.time=x "
            "latency_time=\"850\u00b5s\"\n");
  EXPECT_THAT(lines(root_ / "logs/webframework.log"),
              ElementsAre("{\"fields.time\":\"x\",\"latency_time\":850000,\"level\":\"info\","
                          "\"msg\":\"served 3 4 requests\",\"time\":\"2024-01-31 13:45:09\"}"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LoggerTest, ThresholdDropsHigherLevels) {
  Logger log(options(Level::Info, ""));
  log.Error("e");
  log.Warning("w");
  log.Info("i");
  log.Debug("CheckWhiteList");
  log.Trace("t");
  EXPECT_THAT(text_.Text(), HasSubstr("level=error msg=e\n"));
  EXPECT_THAT(text_.Text(), HasSubstr("level=warning msg=w\n"));
  EXPECT_THAT(text_.Text(), HasSubstr("level=info msg=i\n"));
  // The debug message must be missing altogether, not merely shown under another level.
  EXPECT_THAT(text_.Text(), ::testing::Not(HasSubstr("CheckWhiteList")));
  EXPECT_THAT(text_.Text(), ::testing::Not(HasSubstr("level=trace")));
  EXPECT_FALSE(log.Enabled(Level::Debug));
}

// Even with the threshold at Trace, the file receives only the debug entry, while the text sink
// gets both.
TEST_F(LoggerTest, TraceReachesStandardErrorButNeverTheFile) {
  Logger log(options(Level::Trace, root_ / "logs"));
  log.Trace("t");
  log.Debug("d");
  EXPECT_THAT(text_.Text(), HasSubstr("level=trace msg=t\n"));
  EXPECT_THAT(text_.Text(), HasSubstr("level=debug msg=d\n"));
  auto file = lines(root_ / "logs/webframework.log");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(file[0], HasSubstr("\"msg\":\"d\""));
}

// Streaming it logs an entry of its own, as a value's printer might.
struct LogsWhenPrinted {
  // Not owned; it has to point to a live logger whenever the value is streamed.
  Logger* log;
  friend std::ostream& operator<<(std::ostream& os, const LogsWhenPrinted& v) {
    // Runs while the outer message is still being put together. The inner entry is therefore
    // complete and written before the outer one, and its 300 characters would overwrite the outer
    // text if both used the same buffer.
    v.log->Info("inner ", std::string(300, 'i'));
    return os << "outer value";
  }
};

TEST_F(LoggerTest, AnEntryLoggedWhileAnotherIsBeingFormattedComesOutWhole) {
  Logger log(options(Level::Info, root_ / "logs"));
  log.Info("first ", std::string(500, 'f'));  // grows the thread's buffers
  log.Info("outer ", LogsWhenPrinted{&log}, " end");
  log.Info("last");
  // The inner entry comes before the outer one that caused it, and the outer line has no trace of
  // the inner text. The short last entry shows that nothing left over from the longer ones is
  // appended.
  EXPECT_THAT(text_.Lines(),
              ElementsAre(HasSubstr("msg=\"first fff"),
                          "time=\"2024-01-31T13:45:09Z\" level=info msg=\"inner " + std::string(300, 'i') + "\"",
                          "time=\"2024-01-31T13:45:09Z\" level=info msg=\"outer outer value end\"",
                          "time=\"2024-01-31T13:45:09Z\" level=info msg=last"));
  auto file = lines(root_ / "logs/webframework.log");
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[2], "{\"level\":\"info\",\"msg\":\"outer outer value end\",\"time\":\"2024-01-31 13:45:09\"}");
  EXPECT_EQ(file[3], "{\"level\":\"info\",\"msg\":\"last\",\"time\":\"2024-01-31 13:45:09\"}");
}

TEST_F(LoggerTest, EmptyMessage) {
  Logger log(options(Level::Info, root_ / "logs"));
  log.LogFields(Level::Info, {{"request_method", std::string("GET")}});
  EXPECT_EQ(text_.Text(), "time=\"2024-01-31T13:45:09Z\" level=info request_method=GET\n");
  EXPECT_THAT(lines(root_ / "logs/webframework.log"),
              ElementsAre("{\"level\":\"info\",\"msg\":\"\",\"request_method\":\"GET\","
                          "\"time\":\"2024-01-31 13:45:09\"}"));
}

TEST(CutLogValue, CutsAtTheLimitOnACharacterBoundaryAndShowsTheLength) {
  const std::size_t limit = MAX_LOGGED_VALUE_BYTES;
  EXPECT_EQ(CutLogValue(""), "");
  EXPECT_EQ(CutLogValue(std::string(limit, 'a')), std::string(limit, 'a'));
  // The limit is 65536 bytes, so one byte more is enough to be cut. The number in the note is the
  // length before cutting, and the note itself comes on top of the limit.
  EXPECT_EQ(CutLogValue(std::string(limit + 1, 'a')), std::string(limit, 'a') + "\u2026(65537 bytes)");
  // A two-byte µ across the limit is left out whole, never split.
  std::string mu = std::string(limit - 1, 'a') + "\u00b5" + "tail";
  // The µ starts at the last byte allowed and would end one past it, so the cut moves back to
  // limit - 1. The full length is 65535 + 2 + 4 = 65541 bytes.
  EXPECT_EQ(CutLogValue(mu), std::string(limit - 1, 'a') + "\u2026(65541 bytes)");
}

TEST_F(LoggerTest, EveryLoggedValueIsCutInBothOutputs) {
  // A 10 MB form and a 10 MB body: each output line stays near the limit
  // and names the full length.
  Logger log(options(Level::Info, root_ / "logs"));
  // Two bytes for "a=" and 10000298 for the rest make the 10000300 expected in the note.
  const std::string post = "a=" + std::string(10000298, 'x');
  log.LogFields(Level::Info, {{"request_post_data", post}, {"request_uri", std::string("/x")}});
  log.Info("PelixPro API Response : ", std::string(10000000, 'b'));
  log.Error("API request error : ", ErrorValue{std::string(70000, 'e')});

  auto file = lines(root_ / "logs/webframework.log");
  ASSERT_EQ(file.size(), 3u);
  auto textLines = text_.Lines();
  ASSERT_EQ(textLines.size(), 3u);
  // The 200 spare bytes leave room for the time, the level, the keys, the message's opening words
  // and the length note.
  for (const auto* output : {&file, &textLines})
    for (const auto& line : *output) EXPECT_LT(line.size(), MAX_LOGGED_VALUE_BYTES + 200) << line.substr(0, 100);
  EXPECT_THAT(file[0], HasSubstr("x\u2026(10000300 bytes)\",\"request_uri\":\"/x\""));
  EXPECT_THAT(textLines[0], HasSubstr("x\u2026(10000300 bytes)\" request_uri=/x"));
  EXPECT_THAT(file[1], HasSubstr("\"msg\":\"PelixPro API Response : bbb"));
  // The count is that of the long operand alone, without the words before it: operands are cut one
  // by one, not the finished message.
  EXPECT_THAT(file[1], HasSubstr("b\u2026(10000000 bytes)\""));
  EXPECT_THAT(textLines[2], HasSubstr("e\u2026(70000 bytes)\""));
}

TEST_F(LoggerTest, CreatesLogDirectoryWithParentsAtConstruction) {
  Logger log(options(Level::Info, root_ / "a/b"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a/b").c_str(), &st), 0);
  // Masking with 07777 removes the file type and leaves the permission bits. Both the directory
  // and the parent created along with it must be 0755 in spite of the fixture's umask of 077.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "a/b/webframework.log")) << "no file before the first entry";
}

TEST_F(LoggerTest, FileFailureIsReportedPerEntryAndTextStillWritten) {
  // A regular file stands where a parent directory is needed, so plain/logs cannot be created.
  // This must not stop the logger from being built; the failure shows up once for each entry
  // instead.
  std::ofstream(root_ / "plain") << "x";
  Logger log(options(Level::Info, root_ / "plain/logs"));
  log.Info("one");
  log.Error("two");
  ASSERT_EQ(errors_.size(), 2u);
  for (const auto& e : errors_) {
    EXPECT_THAT(e, StartsWith("Failed to fire hook: "));
    EXPECT_EQ(e.back(), '\n');
  }
  EXPECT_THAT(text_.Text(), HasSubstr("msg=one\n"));
  EXPECT_THAT(text_.Text(), HasSubstr("msg=two\n"));
}

// Entries that share one write each get a line of their own when they miss
// the file, and the file keeps only whole entries.
TEST_F(LoggerTest, EveryEntryThatMissesTheFileIsReportedWhenTheyShareAWrite) {
  std::ofstream(root_ / "plain") << "x";
  // Measures one line of the file. The five entries differ in a single digit, so all have this
  // size and the disk's room can be given as a multiple of it.
  const std::string entry = R"({"level":"info","msg":"entry 0","time":"2024-01-31 13:45:09"})"
                            "\n";
  struct Case {
    const char* what;
    std::string dir;
    std::size_t room;  // bytes the disk takes before it is full
    std::size_t kept;  // entries of the five that reach the file
  };
  const std::vector<Case> cases = {
      {"directory cannot be made", root_ / "plain/logs", 0, 0},
      {"disk full from the start", root_ / "full", 0, 0},
      {"disk full within the third entry", root_ / "third", entry.size() * 5 / 2, 2},
      {"room for all", root_ / "roomy", entry.size() * 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors_.clear();
    testsupport::FillingDisk disk;
    disk.SetRoom(c.room);
    LoggerOptions o = options(Level::Info, c.dir);
    o.writeInBackground = true;
    // Long enough for the loop below to queue all five before the writer starts. Without it the
    // first could go out alone, and the case of a shared write would not be tested.
    o.writeLinger = std::chrono::milliseconds(300);  // the five go out in one write
    o.fileWriteCall = disk;
    Logger log(std::move(o));
    for (int i = 0; i < 5; ++i) log.Info("entry ", i);
    log.Flush();
    std::vector<std::string> reported;
    // One call of the error sink may carry reports for several entries, so lines are counted, not
    // calls.
    for (const auto& e : errors_) {
      std::istringstream in(e);
      for (std::string l; std::getline(in, l);) reported.push_back(l);
    }
    EXPECT_EQ(reported.size(), 5 - c.kept);
    for (const auto& l : reported) EXPECT_THAT(l, StartsWith("Failed to fire hook: "));

    // Space returns: the next entry is a line of its own.
    disk.SetRoom(1 << 20);
    log.Info("after");
    // Also needed in the case that is skipped next, so that its report arrives before errors_ is
    // cleared for the next case.
    log.Flush();
    if (c.dir == root_ / "plain/logs") continue;
    auto file = lines(c.dir + "/webframework.log");
    // If part of the failed entry had remained, "after" would be joined to it and the last line
    // would not start with its own brace.
    ASSERT_EQ(file.size(), c.kept + 1);
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_THAT(file[i], HasSubstr("\"msg\":\"entry " + std::to_string(i)));
    EXPECT_THAT(file.back(), StartsWith("{\"level\":\"info\",\"msg\":\"after\""));
  }
}

TEST_F(LoggerTest, TextSinkFailureIsReported) {
  // Set before the first entry, so that the sink refuses it. With no file configured, the single
  // report can only come from the text output.
  textSinkWorks_ = false;
  Logger log(options(Level::Info, ""));
  log.Info("x");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], StartsWith("Failed to write to log, "));
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  Logger log(options(Level::Info, root_ / "logs"));
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value because the loop changes t while threads are running.
    // The logger can be captured by reference since the threads are joined before it is destroyed.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < PER_THREAD; ++i) log.LogFields(Level::Info, {{"t", std::int64_t{t}}}, "entry ", i);
    });
  }
  for (auto& th : threads) th.join();

  auto file = lines(root_ / "logs/webframework.log");
  ASSERT_EQ(file.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  // Lines from different threads may come in any order, so each is checked only for being one
  // whole entry.
  for (const auto& l : file)
    EXPECT_THAT(l, ::testing::MatchesRegex(R"(\{"level":"info","msg":"entry [0-9]+","t":[0-3],"time":"[^"]+"\})"));
  int n = 0;
  std::vector<int> next(THREADS, 0);  // each thread's entries arrive in its order
  for (const auto& l : text_.Lines()) {
    ++n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, std::regex(R"re(time="[^"]+" level=info msg="entry ([0-9]+)" t=([0-3]))re")))
        << l;
    // Holds the next number expected from each thread. If thread 2 has logged entries 0 and 1, its
    // next line must be entry 2, however the lines of other threads are mixed in.
    EXPECT_EQ(std::stoi(m[1]), next[std::stoi(m[2])]++) << l;
  }
  EXPECT_EQ(n, THREADS * PER_THREAD);
  EXPECT_TRUE(errors_.empty());
}

// Threads log while the sink is slow: entries pile up behind the write under
// way and go out together, none lost, none reordered, never a torn line.
TEST_F(LoggerTest, EntriesWaitingBehindASlowWriteGoOutTogetherInOrder) {
  int calls = 0;
  LoggerOptions o = options(Level::Info, "");
  o.textSink = [&](std::string_view s) {
    // A plain int is enough only because the logger does not run its sink from two threads at
    // once; the value is read after the threads are joined.
    ++calls;  // one writer at a time
    // Makes each write slow enough for the other threads to queue entries behind it.
    std::this_thread::sleep_for(2ms);
    text_.Append(s);
    return true;
  };
  Logger log(std::move(o));
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < PER_THREAD; ++i) log.LogFields(Level::Info, {{"t", std::int64_t{t}}}, "entry ", i);
    });
  }
  for (auto& th : threads) th.join();
  int n = 0;
  std::vector<int> next(THREADS, 0);
  for (const auto& l : text_.Lines()) {
    ++n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, std::regex(R"re(time="[^"]+" level=info msg="entry ([0-9]+)" t=([0-3]))re")))
        << l;
    EXPECT_EQ(std::stoi(m[1]), next[std::stoi(m[2])]++) << l;
  }
  EXPECT_EQ(n, THREADS * PER_THREAD);
  // Fewer calls than the 200 entries means that at least one call carried several of them.
  EXPECT_LT(calls, THREADS * PER_THREAD);
}

// With a writer thread of its own, logging threads only queue: Flush waits
// for what was queued, and the destructor writes the rest before it ends.
TEST_F(LoggerTest, BackgroundWriterWritesEverythingQueued) {
  // Tries both a writer that does not wait and one that waits 2 ms to collect more entries. Each
  // pass has its own directory, so the line counts do not add up.
  for (auto linger : {std::chrono::microseconds{0}, std::chrono::microseconds{2000}}) {
    SCOPED_TRACE(linger.count());
    const auto dir = root_ / ("logs" + std::to_string(linger.count()));
    // Declared outside the inner block because the logger's destructor still writes to it.
    testsupport::CapturedLines seen;
    LoggerOptions o = options(Level::Info, dir);
    o.writeInBackground = true;
    o.writeLinger = linger;
    o.textSink = [&](std::string_view s) {
      seen.Append(s);
      return true;
    };
    {
      Logger log(std::move(o));
      constexpr int THREADS = 3;
      constexpr int PER_THREAD = 100;
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&log, t] {
          for (int i = 0; i < PER_THREAD; ++i) log.LogFields(Level::Info, {{"t", std::int64_t{t}}}, "entry ", i);
        });
      }
      for (auto& th : threads) th.join();
      // Joining the threads only proves that the entries were queued. The counts below hold
      // because Flush returns after they have been written.
      log.Flush();
      EXPECT_EQ(lines(dir + "/webframework.log").size(), static_cast<std::size_t>(THREADS * PER_THREAD));
      const std::string text = seen.Text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), THREADS * PER_THREAD);
      // Deliberately not flushed: leaving the block destroys the logger, and that alone must bring
      // this entry to both outputs.
      log.Info("last");
    }
    EXPECT_THAT(seen.Text(), ::testing::EndsWith("msg=last\n"));
    EXPECT_THAT(lines(dir + "/webframework.log").back(), HasSubstr("\"msg\":\"last\""));
    EXPECT_TRUE(errors_.empty());
  }
}

// The writer's linger lets a burst go out in one write per sink; the entry
// that wakes it is not written alone.
TEST_F(LoggerTest, BackgroundWriterGathersABurstDuringItsLinger) {
  std::mutex mu;
  std::vector<std::string> writes;
  LoggerOptions o = options(Level::Info, "");
  o.writeInBackground = true;
  o.writeLinger = std::chrono::milliseconds(300);
  o.textSink = [&](std::string_view s) {
    // The sink runs on the writer's thread while the test's own thread reads writes, so both take
    // the lock.
    std::lock_guard lock(mu);
    writes.emplace_back(s);
    return true;
  };
  Logger log(std::move(o));
  for (int i = 0; i < 5; ++i) log.Info("entry ", i);
  log.Flush();
  // Taken only after Flush, because the sink needs the same mutex and Flush would otherwise wait
  // for ever. It is also released before the logger is destroyed, as locals go in reverse order.
  std::lock_guard lock(mu);
  // One write with five lines shows that the writer waited after the first entry. The check relies
  // on all five being logged within the 300 ms.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), '\n'), 5);
  EXPECT_THAT(writes[0], ::testing::EndsWith("msg=\"entry 4\"\n"));
}

TEST_F(LoggerTest, TerminalSinkGetsColouredLine) {
  auto o = options(Level::Info, "");
  o.textSinkIsTerminal = true;
  Logger log(std::move(o));
  log.LogFields(Level::Error, {{"k", std::int64_t{1}}}, "bad");
  // The last digit of the counter is left open, so that the test does not depend on its exact
  // value.
  EXPECT_THAT(text_.Text(), StartsWith("\x1b[31mERRO\x1b[0m[000"));
  // The message has 3 characters, so 41 spaces pad it to 44; two more come before the first field.
  EXPECT_THAT(text_.Text(), HasSubstr("] bad" + std::string(41, ' ') + "  \x1b[31mk\x1b[0m=1\n"));
}

// An unset value gives the default silently, while a refused one gives the default and one
// message. Only digits are accepted, and leading zeros do not make the number octal: "0042" is 42
// MB. A number is also refused if its size in bytes would overflow, as 2^44 times 2^20 is 2^64.
TEST(ParseLogMaxBytes, PositiveWholeMegabytesOrTheDefault) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {nullptr, 256ull << 20, false},
      {"1", 1ull << 20, false},
      {"256", 256ull << 20, false},
      {"0042", 42ull << 20, false},
      {"0", 256ull << 20, true},
      {"", 256ull << 20, true},
      {"-5", 256ull << 20, true},
      {"+5", 256ull << 20, true},
      {" 5", 256ull << 20, true},
      {"5 ", 256ull << 20, true},
      {"5MB", 256ull << 20, true},
      {"1.5", 256ull << 20, true},
      {"abc", 256ull << 20, true},
      {"99999999999999999999", 256ull << 20, true},
      {"17592186044416", 256ull << 20, true},  // 2^44 MB: more bytes than 64 bits hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::vector<std::string> said;
    EXPECT_EQ(ParseLogMaxBytes("PELIX_LOG_MAX_MB", c.value, 256, [&](std::string_view s) { said.emplace_back(s); }),
              c.bytes);
    if (!c.refused) {
      EXPECT_TRUE(said.empty());
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    // Reached only for refused values, and the null one is not among them, so building a string
    // from it is valid.
    EXPECT_EQ(said[0], "PELIX_LOG_MAX_MB=\"" + std::string(c.value) +
                           "\" is not a positive whole number of MB; the log files are kept within 256 MB\n");
  }
}

// The bound given to the logger reaches its files.
TEST_F(LoggerTest, LogFilesStayWithinTheBound) {
  LoggerOptions o = options(Level::Info, root_ / "logs");
  // The 400 entries take about 64 bytes each, some 25 KB in all, so older ones must be dropped to
  // stay within 8000.
  o.logMaxBytes = 8000;
  Logger log(std::move(o));
  for (int i = 0; i < 400; ++i) log.Info("entry ", i);
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "logs"))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  EXPECT_LE(total, 8000u);
  // Keeping to the bound must cost old entries, never the newest.
  EXPECT_THAT(lines(root_ / "logs/webframework.log").back(), HasSubstr("\"msg\":\"entry 399\""));
}

// Changes the logger of the whole process and does not put the old one back, so code that runs
// later in the same process gets this one with its Debug threshold.
TEST(ProcessLogger, GetLoggerIsStableAndInitLoggerReplacesIt) {
  Logger& fallback = GetLogger();
  EXPECT_EQ(&fallback, &GetLogger());
  EXPECT_TRUE(fallback.Enabled(Level::Info));
  EXPECT_FALSE(fallback.Enabled(Level::Debug));

  // Being static, it needs no capture in the sink and is still there when the process logger
  // writes after this test has ended.
  static testsupport::CapturedLines captured;  // outlives the process logger
  LoggerOptions o;
  o.threshold = Level::Debug;
  o.textSink = [](std::string_view s) {
    captured.Append(s);
    return true;
  };
  InitLogger(std::move(o));
  EXPECT_NE(&GetLogger(), &fallback);
  GetLogger().Debug("via process logger");
  EXPECT_THAT(captured.Text(), HasSubstr("level=debug msg=\"via process logger\"\n"));
}

}  // namespace
}  // namespace frame
