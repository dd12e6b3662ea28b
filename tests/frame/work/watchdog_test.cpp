#include "frame/work/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace frame {
namespace {

// I/O loops, each run by a thread of its own, as the process runs them; a
// loop can be held in one handler that does not return (a blocked call).
class Loops {
 public:
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  ~Loops() {
    Release();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }

  std::vector<asio::io_context*> All() {
    std::vector<asio::io_context*> all;
    for (auto& c : contexts_) all.push_back(c.get());
    return all;
  }
  void Run() {
    for (auto& c : contexts_) threads_.emplace_back([&ioc = *c] { ioc.run(); });
  }
  // Returns once loop i is held.
  void Hold(std::size_t i) {
    std::promise<void> held;
    auto isHeld = held.get_future();
    asio::post(*contexts_[i], [held = std::move(held), gate = gate_]() mutable {
      held.set_value();
      gate.wait();
    });
    isHeld.wait();
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

bool waitFor(const std::atomic<int>& count, int atLeast) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count.load() < atLeast) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WatchdogTest, KeepAlivesFollowOneRoundOfAllLoopsNotEachBeat) {
  constexpr auto period = 10ms;
  std::atomic<int> keepAlives{0};  // outlives the loops that count into it
  Loops loops(4);
  Watchdog watchdog(loops.All(), period, [&] { ++keepAlives; });
  watchdog.Start();
  auto start = std::chrono::steady_clock::now();
  loops.Run();
  ASSERT_TRUE(waitFor(keepAlives, 10));
  // A timer never fires early: no loop beats more than once a period, so
  // rounds (and keep-alives) are at most one a period, plus the first beats.
  // One keep-alive per loop's beat would be four times that.
  int sent = keepAlives.load();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(sent, elapsed / period + 2) << "keep-alives in " << elapsed.count() << " ns";
}

struct HeldCase {
  std::size_t loops;
  std::size_t held;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << "loop " << c.held << " of " << c.loops << " held"; }

class WatchdogHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(WatchdogHeldTest, AHeldLoopStopsTheKeepAlivesUntilItTurnsAgain) {
  const auto [count, held] = GetParam();
  std::atomic<int> keepAlives{0};
  Loops loops(count);
  Watchdog watchdog(loops.All(), 1ms, [&] { ++keepAlives; });
  watchdog.Start();
  loops.Run();
  ASSERT_TRUE(waitFor(keepAlives, 3));

  loops.Hold(held);
  // The round under way may still complete if the held loop beat in it;
  // none after that, however often the other loops beat.
  int atHold = keepAlives.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(keepAlives.load() - atHold, 1);

  int beforeRelease = keepAlives.load();
  loops.Release();
  EXPECT_TRUE(waitFor(keepAlives, beforeRelease + 3)) << "keep-alives did not resume";
}

INSTANTIATE_TEST_SUITE_P(Loops, WatchdogHeldTest, ::testing::Values(HeldCase{1, 0}, HeldCase{3, 0}, HeldCase{3, 2}),
                         [](const auto& info) {
                           return "loop" + std::to_string(info.param.held) + "of" + std::to_string(info.param.loops);
                         });

}  // namespace
}  // namespace frame
