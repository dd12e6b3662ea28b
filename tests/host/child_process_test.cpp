#include "host/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace host {
namespace {

namespace asio = boost::asio;

// Starts a shell line as a child; its output pipe is closed at once.
pid_t Start(const std::string& line) {
  auto child = SpawnChild("bash", {"-c", line});
  EXPECT_TRUE(child.Ok()) << child.error.value_or("");
  if (child.value.output >= 0) ::close(child.value.output);
  return child.value.pid;
}

class AwaitExitTest : public ::testing::TestWithParam<ExitWatch> {};

TEST_P(AwaitExitTest, GivesTheStatusOfTheAwaitedChild) {
  struct Case {
    std::string line;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"sleep 0.3; exit 7", "exit status 7"},  // still running when the wait begins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    asio::io_context loop(1);
    const pid_t pid = Start(c.line);
    auto status = asio::co_spawn(loop, AwaitExit(pid, GetParam()), asio::use_future);
    loop.run();
    auto got = status.get();
    ASSERT_TRUE(got.Ok()) << *got.error;
    EXPECT_EQ(StatusText(got.value), c.status);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
  }
}

// Waits on one loop for children that end in the other order, while a child
// of someone else ends too: each wait gets its own child's status, and the
// other child is left for its owner to reap.
TEST_P(AwaitExitTest, ReapsOnlyTheChildrenItAwaits) {
  asio::io_context loop(1);
  const pid_t slow = Start("sleep 1; exit 2");
  const pid_t fast = Start("sleep 0.1; exit 1");
  const pid_t others = Start("exit 9");
  std::vector<std::string> ended;
  for (pid_t pid : {slow, fast}) {
    asio::co_spawn(
        loop,
        [&, pid]() -> asio::awaitable<void> {
          auto got = co_await AwaitExit(pid, GetParam());
          ended.push_back(got.Ok() ? StatusText(got.value) : *got.error);
        },
        asio::detached);
  }
  loop.run();
  EXPECT_THAT(ended, ::testing::ElementsAre("exit status 1", "exit status 2"));

  int status = 0;
  ASSERT_EQ(::waitpid(others, &status, 0), others) << "another owner's child was reaped";
  EXPECT_EQ(StatusText(status), "exit status 9");
}

INSTANTIATE_TEST_SUITE_P(Watches, AwaitExitTest, ::testing::Values(ExitWatch::Auto, ExitWatch::Signal),
                         [](const auto& info) { return info.param == ExitWatch::Auto ? "Auto" : "Signal"; });

TEST(SpawnChildTest, ChildLeadsAGroupOfItsOwn) {
  auto child = SpawnChild("sleep", {"5"});
  ASSERT_TRUE(child.Ok()) << *child.error;
  EXPECT_EQ(::getpgid(child.value.pid), child.value.pid);
  EXPECT_NE(::getpgid(child.value.pid), ::getpgrp());
  ::kill(-child.value.pid, SIGKILL);
  ::waitpid(child.value.pid, nullptr, 0);
  ::close(child.value.output);
}

}  // namespace
}  // namespace host
