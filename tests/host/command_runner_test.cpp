#include "host/command_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CommandRunnerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir dir_{"runner"};
  testsupport::CapturedLog log_;
};

TEST_F(CommandRunnerTest, CapturesBothStreamsInWriteOrder) {
  const auto prog = Script("mixed", "echo one\necho two >&2\necho three\nprintf 'four' >&2\n");
  auto r = RunExec(prog, {}, log_.Logger());
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "one\ntwo\nthree\nfour");
}

TEST_F(CommandRunnerTest, PassesEachArgumentWhole) {
  const auto prog = Script("args", "echo \"$#\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  auto r = RunExec(prog, {"System", "Server Name", "-f", "", "it's $HOME"}, log_.Logger());
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "5\n[System]\n[Server Name]\n[-f]\n[]\n[it's $HOME]\n");
  EXPECT_THAT(log_.Entries(), Contains("info: " + prog + " System Server Name -f  it's $HOME"));
}

TEST_F(CommandRunnerTest, KeepsOutputBytesUnchanged) {
  const auto prog = Script("bytes", "printf 'a\\r\\n\\x00b\\n\\n'\n");
  auto r = RunExec(prog, {}, log_.Logger());
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, std::string("a\r\n\0b\n\n", 7));
}

TEST_F(CommandRunnerTest, BareNameIsFoundOnPath) {
  auto r = RunExec("printf", {"%s|", "x y", "z"}, log_.Logger());
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "x y|z|");
}

TEST_F(CommandRunnerTest, FailuresCarryDescriptionAndCapturedOutput) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"exit1", "echo partial\nexit 1\n", "exit status 1", "partial\n"},
      {"exit3", "echo oops >&2\nexit 3\n", "exit status 3", "oops\n"},
      {"killed", "echo before\nkill -KILL $$\n", "signal: killed", "before\n"},
      {"termed", "kill -TERM $$\n", "signal: terminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto r = RunExec(Script(c.name, c.body), {}, log_.Logger());
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(*r.error, c.error);
    EXPECT_EQ(r.value, c.output);
    EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with " + c.error + "\n"));
  }
}

TEST_F(CommandRunnerTest, StartFailuresAreErrors) {
  auto missing = RunExec("no-such-program-pelix", {"a"}, log_.Logger());
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(*missing.error, "exec: \"no-such-program-pelix\": executable file not found in $PATH");
  EXPECT_EQ(missing.value, "");

  auto noPath = RunExec(dir_ / "absent", {}, log_.Logger());
  ASSERT_FALSE(noPath.Ok());
  EXPECT_THAT(*noPath.error, HasSubstr("no such file or directory"));

  const auto notExec = dir_ / "plain";
  std::ofstream(notExec) << "echo hi\n";
  auto denied = RunExec(notExec, {}, log_.Logger());
  ASSERT_FALSE(denied.Ok());
  EXPECT_THAT(*denied.error, HasSubstr("permission denied"));
}

TEST_F(CommandRunnerTest, SuccessLogsCommandThenOutput) {
  const auto prog = Script("hello", "echo hello\n");
  auto r = RunExec(prog, {"x"}, log_.Logger());
  ASSERT_TRUE(r.Ok());
  EXPECT_THAT(log_.Entries(), ElementsAre("info: " + prog + " x", "info: hello\n"));
}

TEST_F(CommandRunnerTest, ChildGetsNullStdinAndNoStrayDescriptors) {
  // `cat` would block on an inherited terminal or pipe; /dev/null ends it.
  auto cat = RunExec("cat", {}, log_.Logger());
  ASSERT_TRUE(cat.Ok()) << *cat.error;
  EXPECT_EQ(cat.value, "");

  // A descriptor the service opened without close-on-exec must not leak:
  // a leaked pipe end would keep another caller's read from ever ending.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  const auto probe = "/proc/self/fd/" + std::to_string(stray[1]);
  auto r = RunExec("test", {"!", "-e", probe}, log_.Logger());
  ::close(stray[0]);
  ::close(stray[1]);
  EXPECT_TRUE(r.Ok()) << "descriptor " << probe << " reached the child";
}

TEST_F(CommandRunnerTest, ShellRunnerReturnsOutputUnchanged) {
  auto [out, ok] = RunExec("echo \"$((1 + 2))\" ok; echo err >&2", log_.Logger());
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "3 ok\nerr\n");
  EXPECT_THAT(log_.Entries(),
              ElementsAre("info: Run Cmd: echo \"$((1 + 2))\" ok; echo err >&2", "debug: Return: 3 ok\nerr\n"));
}

TEST_F(CommandRunnerTest, ShellRunnerFailureReturnsDescriptionOnly) {
  struct Case {
    std::string line;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"echo printed; exit 2", "exit status 2"},
      {"echo ok | false", "exit status 1"},
      {"echo gone; kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    auto [out, ok] = RunExec(c.line, log_.Logger());
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, c.description);
    EXPECT_THAT(log_.Entries(),
                ElementsAre("info: Run Cmd: " + c.line, "error: cmd.Run() failed with " + c.description));
  }
}

TEST_F(CommandRunnerTest, ShellPipelineStatusIsTheLastCommands) {
  auto [out, ok] = RunExec("cat /nonexistent-pelix-file 2>/dev/null | echo last", log_.Logger());
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "last\n");
}

// True once no process with that id is left, or only its zombie; waits
// generously, since the kill is asynchronous.
bool Gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 4, ") Z ") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(CommandRunnerTest, TimeLimitKillsAHungChildAndWhatItStarted) {
  constexpr std::chrono::milliseconds LIMIT{2000};  // room for a slow start on a busy machine
  const auto pidFile = dir_ / "pid";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"hangs", "echo started\nexec sleep 600\n"},
      // Gone itself, but a child it left behind holds the output open.
      {"leaves-child", "echo started\nsleep 600 &\necho $! > '" + pidFile + "'\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::filesystem::remove(pidFile);
    auto r = RunExec(Script(c.name, c.body), {}, log_.Logger(), LIMIT);
    ASSERT_FALSE(r.Ok());
    EXPECT_THAT(*r.error, ::testing::StartsWith("time limit of 2s exceeded ("));
    EXPECT_EQ(r.value, "started\n");
    EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with " + *r.error + "\n"));
    pid_t left = 0;
    if (std::ifstream(pidFile) >> left) {
      EXPECT_TRUE(Gone(left)) << "process " << left << " outlived the time limit";
    }
  }

  auto [out, ok] = RunExec("echo a; sleep 600 | cat", log_.Logger(), LIMIT);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "time limit of 2s exceeded (signal: killed)");
}

TEST_F(CommandRunnerTest, ChildWithinTheTimeLimitRunsAsWithout) {
  const auto prog = Script("quick", "echo out\necho err >&2\nexit 0\n");
  auto r = RunExec(prog, {}, log_.Logger(), std::chrono::seconds(60));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "out\nerr\n");
  auto failed = RunExec(Script("fails", "exit 4\n"), {}, log_.Logger(), std::chrono::seconds(60));
  EXPECT_EQ(failed.error, "exit status 4");
}

}  // namespace
}  // namespace host
