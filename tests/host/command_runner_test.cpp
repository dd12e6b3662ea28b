/*
 * Runs real programs and shell lines through both forms of RunExec and compares what comes back,
 * and what is logged, with exact texts. The form with a program and arguments gives a result that
 * keeps the captured output even on failure; the form with a shell line gives a text and a success
 * flag. The fixture supplies a temporary directory for scripts and a logger whose entries can be
 * read back. Most tests wait for one run through RunNow, while those about concurrent or abandoned
 * runs drive an io_context themselves. Scripts that start background processes write the process
 * id to a file, so that a test can see whether that process died too.
 */
#include "host/command_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The second member is the output limit in bytes. Zero stands for no limit: runs started with this
// still expect their whole output.
CommandLimits TimeLimit(std::chrono::milliseconds time) { return {time, 0}; }

class CommandRunnerTest : public ::testing::Test {
 protected:
  // Writes an executable bash script into the test's directory and gives its path; a name used
  // again replaces the earlier script.
  std::string Script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/bash\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir dir_{"runner"};
  testsupport::CapturedLog log_;
};

// The script alternates between its two streams, so collecting them separately would lose the
// order. The last piece has no newline, and none may be added.
TEST_F(CommandRunnerTest, CapturesBothStreamsInWriteOrder) {
  const auto prog = Script("mixed", "echo one\necho two >&2\necho three\nprintf 'four' >&2\n");
  auto r = RunNow(RunExec(prog, {}, log_.Logger()));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "one\ntwo\nthree\nfour");
}

// The arguments include one with a space, an empty one and one with a quote and a dollar sign. A
// shell in between would split, drop or expand them.
TEST_F(CommandRunnerTest, PassesEachArgumentWhole) {
  const auto prog = Script("args", "echo \"$#\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  auto r = RunNow(RunExec(prog, {"System", "Server Name", "-f", "", "it's $HOME"}, log_.Logger()));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "5\n[System]\n[Server Name]\n[-f]\n[]\n[it's $HOME]\n");
  // The log joins the arguments with single spaces and no quotes, so the empty one shows as two
  // spaces after -f.
  EXPECT_THAT(log_.Entries(), Contains("info: " + prog + " System Server Name -f  it's $HOME"));
}

TEST_F(CommandRunnerTest, KeepsOutputBytesUnchanged) {
  const auto prog = Script("bytes", "printf 'a\\r\\n\\x00b\\n\\n'\n");
  auto r = RunNow(RunExec(prog, {}, log_.Logger()));
  ASSERT_TRUE(r.Ok()) << *r.error;
  // The length is given because the string would otherwise end at the NUL: a, CR, LF, NUL, b, LF,
  // LF are 7 bytes.
  EXPECT_EQ(r.value, std::string("a\r\n\0b\n\n", 7));
}

TEST_F(CommandRunnerTest, BareNameIsFoundOnPath) {
  // printf reuses its format until the arguments run out, so two arguments give "x y|" and "z|".
  auto r = RunNow(RunExec("printf", {"%s|", "x y", "z"}, log_.Logger()));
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
    // The cases share one log; without this an entry of an earlier case could satisfy the check
    // below.
    log_.Clear();
    auto r = RunNow(RunExec(Script(c.name, c.body), {}, log_.Logger()));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(*r.error, c.error);
    EXPECT_EQ(r.value, c.output);
    // This form logs the failure with a newline at the end, while the returned error has none. The
    // shell form logs it without one.
    EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with " + c.error + "\n"));
  }
}

TEST_F(CommandRunnerTest, StartFailuresAreErrors) {
  // A name without a slash is searched for on PATH and has its own message; the paths with a slash
  // below fail with the system's error text.
  auto missing = RunNow(RunExec("no-such-program-pelix", {"a"}, log_.Logger()));
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(*missing.error, "exec: \"no-such-program-pelix\": executable file not found in $PATH");
  EXPECT_EQ(missing.value, "");

  auto noPath = RunNow(RunExec(dir_ / "absent", {}, log_.Logger()));
  ASSERT_FALSE(noPath.Ok());
  EXPECT_THAT(*noPath.error, HasSubstr("no such file or directory"));

  // A file made by ofstream has no execute bit, and without one even root may not execute it.
  const auto notExec = dir_ / "plain";
  std::ofstream(notExec) << "echo hi\n";
  auto denied = RunNow(RunExec(notExec, {}, log_.Logger()));
  ASSERT_FALSE(denied.Ok());
  EXPECT_THAT(*denied.error, HasSubstr("permission denied"));
}

TEST_F(CommandRunnerTest, SuccessLogsCommandThenOutput) {
  const auto prog = Script("hello", "echo hello\n");
  auto r = RunNow(RunExec(prog, {"x"}, log_.Logger()));
  ASSERT_TRUE(r.Ok());
  // ElementsAre demands exactly these two entries in this order, and the output is logged with its
  // own newline.
  EXPECT_THAT(log_.Entries(), ElementsAre("info: " + prog + " x", "info: hello\n"));
}

TEST_F(CommandRunnerTest, ChildGetsNullStdinAndNoStrayDescriptors) {
  // `cat` would block on an inherited terminal or pipe; /dev/null ends it.
  auto cat = RunNow(RunExec("cat", {}, log_.Logger()));
  ASSERT_TRUE(cat.Ok()) << *cat.error;
  EXPECT_EQ(cat.value, "");

  // A descriptor the service opened without close-on-exec must not leak:
  // a leaked pipe end would keep another caller's read from ever ending.
  int stray[2];
  // pipe() does not set close-on-exec, so these descriptors would pass to a child unless the
  // runner keeps them out.
  ASSERT_EQ(::pipe(stray), 0);
  const auto probe = "/proc/self/fd/" + std::to_string(stray[1]);
  // /proc/self is the child's own entry when the child looks it up. The command exits with 0 only
  // if the descriptor does not exist there, so success means that nothing leaked.
  auto r = RunNow(RunExec("test", {"!", "-e", probe}, log_.Logger()));
  ::close(stray[0]);
  ::close(stray[1]);
  EXPECT_TRUE(r.Ok()) << "descriptor " << probe << " reached the child";
}

TEST_F(CommandRunnerTest, ShellRunnerReturnsOutputUnchanged) {
  // A single string selects the shell form. The arithmetic and the semicolon show that a shell
  // reads the line, and the text on stderr is captured along with the rest.
  auto [out, ok] = RunNow(RunExec("echo \"$((1 + 2))\" ok; echo err >&2", log_.Logger()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "3 ok\nerr\n");
  EXPECT_THAT(log_.Entries(),
              ElementsAre("info: Run Cmd: echo \"$((1 + 2))\" ok; echo err >&2", "debug: Return: 3 ok\nerr\n"));
}

// On failure this form gives the description in place of the output: "printed" from the first case
// appears neither in the returned text nor in the log.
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
    auto [out, ok] = RunNow(RunExec(c.line, log_.Logger()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, c.description);
    EXPECT_THAT(log_.Entries(),
                ElementsAre("info: Run Cmd: " + c.line, "error: cmd.Run() failed with " + c.description));
  }
}

// The failing cat comes first in the pipeline and echo succeeds, so the run counts as a success;
// with pipefail set it would not.
TEST_F(CommandRunnerTest, ShellPipelineStatusIsTheLastCommands) {
  auto [out, ok] = RunNow(RunExec("cat /nonexistent-pelix-file 2>/dev/null | echo last", log_.Logger()));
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
    // No readable stat line means that the process is gone and has been reaped.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold a ')', so the search runs from
    // the end. The state letter follows, as in "123 (sleep) Z 1"; Z marks a zombie, which is dead
    // and only waits for its parent to reap it.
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
    // Only one of the cases writes this file. An id left from another case would be taken for a
    // process of this one.
    std::filesystem::remove(pidFile);
    auto r = RunNow(RunExec(Script(c.name, c.body), {}, log_.Logger(), TimeLimit(LIMIT)));
    ASSERT_FALSE(r.Ok());
    // Only the start is compared, because the program's own end differs: one is still running at
    // the limit, the other has already exited with 0.
    EXPECT_THAT(*r.error, ::testing::StartsWith("time limit of 2s exceeded ("));
    EXPECT_EQ(r.value, "started\n");
    EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with " + *r.error + "\n"));
    pid_t left = 0;
    // For a case that wrote no file the read fails and the check is skipped.
    if (std::ifstream(pidFile) >> left) {
      EXPECT_TRUE(Gone(left)) << "process " << left << " outlived the time limit";
    }
  }

  // The same limit on a pipeline: both sleep and cat must end for the output to close, and the "a"
  // already printed is not returned.
  auto [out, ok] = RunNow(RunExec("echo a; sleep 600 | cat", log_.Logger(), TimeLimit(LIMIT)));
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "time limit of 2s exceeded (signal: killed)");
}

TEST_F(CommandRunnerTest, ChildWithinTheTimeLimitRunsAsWithout) {
  const auto prog = Script("quick", "echo out\necho err >&2\nexit 0\n");
  auto r = RunNow(RunExec(prog, {}, log_.Logger(), TimeLimit(std::chrono::seconds(60))));
  ASSERT_TRUE(r.Ok()) << *r.error;
  EXPECT_EQ(r.value, "out\nerr\n");
  auto failed = RunNow(RunExec(Script("fails", "exit 4\n"), {}, log_.Logger(), TimeLimit(std::chrono::seconds(60))));
  // The optional is compared whole, so a run that wrongly succeeds fails the check instead of
  // dereferencing an empty error.
  EXPECT_EQ(failed.error, "exit status 4");
}

// Many runs at once on one loop, as the service's handlers make them: runs
// that hang (more of them than threads the service has) must not delay the
// others.
TEST_F(CommandRunnerTest, HungProgramsDelayOnlyTheirOwnCallers) {
  using Clock = std::chrono::steady_clock;
  // Long enough that quick runs can finish within half of it even on a slow machine, which keeps
  // the two groups apart.
  constexpr std::chrono::milliseconds LIMIT{3000};
  const auto hung = Script("hung", "exec sleep 600\n");
  const auto quick = Script("quick", "echo \"$1\"\n");
  boost::asio::io_context loop(1);
  const auto start = Clock::now();
  struct Done {
    std::string label;
    frame::Result<std::string> result;
    std::chrono::milliseconds after;
  };
  std::vector<Done> done;
  // The coroutine uses the lambda's captures after each suspension, so the lambda and what it
  // refers to must outlive the runs; loop.run() below returns only when they have all ended. The
  // parameters are taken by value, so each run owns its strings.
  auto runOne = [&](std::string label, std::string program) -> boost::asio::awaitable<void> {
    std::vector<std::string> args{label};
    auto r = co_await RunExec(program, std::move(args), log_.Logger(), TimeLimit(LIMIT));
    // No lock is needed, as one thread runs the loop. The order of the entries is the order in
    // which the runs ended.
    done.push_back({label, std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)});
  };
  // The hung runs are started first, so a runner that handled them in turn or blocked the loop
  // would hold up the quick ones.
  for (int i = 0; i < 6; ++i)
    boost::asio::co_spawn(loop, runOne("hung" + std::to_string(i), hung), boost::asio::detached);
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(loop, runOne("quick" + std::to_string(i), quick), boost::asio::detached);
  loop.run();

  ASSERT_EQ(done.size(), 10u);
  for (const auto& d : done) {
    SCOPED_TRACE(d.label);
    if (d.label.starts_with("quick")) {
      ASSERT_TRUE(d.result.Ok()) << *d.result.error;
      EXPECT_EQ(d.result.value, d.label + "\n");
      EXPECT_LT(d.after, LIMIT / 2) << "waited for a hung program";
    } else {
      EXPECT_THAT(d.result.error.value_or(""), ::testing::StartsWith("time limit of 3s exceeded ("));
      // The clock started before any run did, so a run cut off at its limit cannot show less than
      // that.
      EXPECT_GE(d.after, LIMIT);
    }
  }
  // The quick runs all answered before any hung one was cut off.
  EXPECT_TRUE(std::all_of(done.begin(), done.begin() + 4, [](const Done& d) { return d.label.starts_with("quick"); }));
}

// Output past the limit fails the run as a failed command; the child and
// what it started are killed rather than left blocked on a full pipe, and no
// more than the limit is kept.
TEST_F(CommandRunnerTest, OutputBeyondTheLimitFailsTheRun) {
  constexpr std::size_t MiB = 1024 * 1024;
  const auto pidFile = dir_ / "pid";
  struct Case {
    std::string name;
    std::string body;
    std::size_t limit;
    std::string error;  // empty: success
    // On success this is the whole output, on failure exactly the limit: 1001 bytes against a
    // limit of 1000 keep 1000.
    std::size_t kept;
  };
  // The first two cases fix the boundary: reaching the limit is allowed, one byte more is not. The
  // others also cover the units of the message, where 64 * 1024 is written as 64 KiB and 1000
  // stays in bytes.
  const std::vector<Case> cases = {
      {"fits-exactly", "head -c 1000 /dev/zero\n", 1000, "", 1000},
      {"one-byte-over", "head -c 1001 /dev/zero\n", 1000, "output limit of 1000 bytes exceeded (signal: killed)", 1000},
      {"fifty-mib", "head -c 52428800 /dev/zero\n", MiB, "output limit of 1 MiB exceeded (signal: killed)", MiB},
      {"endless", "exec yes\n", MiB, "output limit of 1 MiB exceeded (signal: killed)", MiB},
      // The flood comes from a child of the program; the group goes with it.
      {"endless-child", "{ sleep 0.2; exec yes; } &\necho $! > '" + pidFile + "'\nwait\n", 64 * 1024,
       "output limit of 64 KiB exceeded (signal: killed)", 64 * 1024},
      {"over-on-stderr", "head -c 5000 /dev/zero >&2\n", 4096, "output limit of 4 KiB exceeded (signal: killed)", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::filesystem::remove(pidFile);
    // The time limit is only a backstop: an endless program that got past the output limit would
    // end with a different error instead of hanging the test.
    auto r =
        RunNow(RunExec(Script(c.name, c.body), {}, log_.Logger(), CommandLimits{std::chrono::seconds(60), c.limit}));
    EXPECT_EQ(r.error.value_or(""), c.error);
    EXPECT_EQ(r.value.size(), c.kept);
    if (!c.error.empty()) {
      EXPECT_THAT(log_.Entries(), Contains("error: cmd.Run() failed with " + c.error + "\n"));
    }
    pid_t left = 0;
    if (std::ifstream(pidFile) >> left) {
      EXPECT_TRUE(Gone(left)) << "process " << left << " outlived the output limit";
    }
  }

  // The empty braces make the time zero, which stands for no time limit, so only the output limit
  // can stop this run.
  auto [out, ok] = RunNow(RunExec("head -c 52428800 /dev/zero | cat", log_.Logger(), CommandLimits{{}, MiB}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "output limit of 1 MiB exceeded (signal: killed)");
}

// A loop torn down in the middle of a run takes the child's group with it:
// nothing it started is left running.
TEST_F(CommandRunnerTest, LoopGoneMidRunKillsTheChild) {
  const auto pidFile = dir_ / "pid";
  // The script waits for its background sleep, so both processes are alive when the loop goes.
  const auto prog = Script("sleeper", "sleep 600 &\necho $! > '" + pidFile + "'\nwait\n");
  {
    // The inner block ends the loop's life before the checks. Destroying it destroys the suspended
    // run, and that has to kill the group, since no limit was given that could.
    boost::asio::io_context loop(1);
    boost::asio::co_spawn(loop, RunExec(prog, {}, log_.Logger()), boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell creates the file before echo writes to it, so existence alone does not mean that
    // the id is there. The existence test comes first because file_size throws when the file is
    // missing.
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      // Short turns let the run make progress while the file is checked in between; a plain run()
      // would return only after the sleep.
      loop.run_for(std::chrono::milliseconds(10));
    }
  }
  pid_t left = 0;
  ASSERT_TRUE(std::ifstream(pidFile) >> left);
  // The id is that of the sleep, not of the script, so killing the direct child alone would not
  // pass.
  EXPECT_TRUE(Gone(left)) << "process " << left << " outlived its loop";
}

}  // namespace
}  // namespace host
