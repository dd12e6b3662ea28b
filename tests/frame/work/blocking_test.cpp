/*
 * Checks that RunBlocking runs a function on a WorkerPool and hands its outcome back to the
 * awaiting coroutine, with a throw, a refusal or a dropped job arriving as an error. Start
 * launches the coroutine on the I/O thread and returns once the work has been offered to the pool,
 * so tests can fill threads and queue in a known order. A Gate keeps workers busy until the test
 * opens it.
 */
#include "frame/work/blocking.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace frame {
namespace {

namespace asio = boost::asio;

// Holds its waiters until Open() is called, after which Wait() returns at once. Open() works a
// single time; a second set_value would throw.
class Gate {
 public:
  void Wait() { opened_.wait(); }
  void Open() { promise_.set_value(); }

 private:
  // Must be declared before opened_, which is initialised from it.
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// An I/O thread of its own, as the process has.
class RunBlockingTest : public ::testing::Test {
 protected:
  RunBlockingTest() : io_([this] { ioc_.run(); }) {}
  ~RunBlockingTest() override {
    // Without this the guard would keep run() from returning and the join would never end.
    work_.reset();
    io_.join();
  }

  // Starts RunBlocking(pool, fn) in a coroutine on the I/O thread; its
  // initiation is done when this returns.
  template <class F>
  std::future<Result<std::invoke_result_t<F>>> Start(WorkerPool& pool, F fn) {
    auto fut = asio::co_spawn(ioc_, RunBlocking(pool, std::move(fn)), asio::use_future);
    asio::post(ioc_, asio::use_future).get();  // runs after the coroutine's first step
    return fut;
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  // Declared last, so the context and its guard exist before the thread starts to run them.
  std::thread io_;
};

TEST_F(RunBlockingTest, WorkRunsOnAWorkerAndTheCallerResumesOnItsExecutor) {
  WorkerPool pool({1, 4});
  std::thread::id worker;
  auto fut = asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<std::pair<std::string, bool>> {
        auto r = co_await RunBlocking(pool, [&] {
          worker = std::this_thread::get_id();
          return std::string("done");
        });
        co_return std::pair{r.Ok() ? r.value : *r.error, std::this_thread::get_id() == io_.get_id()};
      },
      asio::use_future);
  auto [value, onIoThread] = fut.get();
  EXPECT_EQ(value, "done");
  EXPECT_TRUE(onIoThread);
  EXPECT_NE(worker, io_.get_id());
}

TEST_F(RunBlockingTest, ExceptionFromTheWorkComesBackAsError) {
  WorkerPool pool({1, 4});
  auto r = Start(pool, []() -> int { throw std::runtime_error("boom"); }).get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(*r.error, "blocking work failed: boom");
  auto after = Start(pool, [] { return 7; }).get();  // the pool still serves
  EXPECT_EQ(after.value, 7);
}

TEST_F(RunBlockingTest, WorkThePoolRefusesComesBackAsErrorUnrun) {
  bool ran = false;
  WorkerPool noThreads({0, 4});
  auto r = Start(noThreads, [&] { return ran = true; }).get();
  EXPECT_EQ(r.error, "no worker thread");
  EXPECT_FALSE(ran);

  WorkerPool full({1, 1});
  Gate gate;
  std::promise<void> started;
  auto holding = Start(full, [&] {
    started.set_value();
    gate.Wait();
    return 1;
  });
  // Once the first job has started it no longer takes up the single queue place, so the second is
  // queued and the third refused.
  started.get_future().wait();
  auto waiting = Start(full, [] { return 2; });
  auto refused = Start(full, [&] { return ran = true; }).get();
  EXPECT_EQ(refused.error, "worker pool queue full");
  EXPECT_FALSE(ran);
  gate.Open();
  EXPECT_EQ(holding.get().value, 1);
  EXPECT_EQ(waiting.get().value, 2);
}

TEST_F(RunBlockingTest, CallsBeyondTheThreadCountQueueAndAllComplete) {
  WorkerPool pool({2, 16});
  Gate gate;
  std::vector<std::future<Result<int>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(Start(pool, [&gate, i] {
      gate.Wait();
      return i;
    }));
  }
  gate.Open();
  for (int i = 0; i < 10; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.Ok()) << *r.error;
    EXPECT_EQ(r.value, i);
  }
}

TEST_F(RunBlockingTest, WorkDroppedByAStoppingPoolComesBackAsError) {
  auto pool = std::make_unique<WorkerPool>(WorkerPoolOptions{1, 1});
  Gate gate;
  std::promise<void> started;
  auto running = Start(*pool, [&] {
    started.set_value();
    gate.Wait();
    return 1;
  });
  started.get_future().wait();
  auto queued = Start(*pool, [] { return 2; });
  // Destroying the pool on this thread would deadlock: it waits for the running job, which waits
  // for the gate opened below.
  std::thread stopper([&] { pool.reset(); });  // waits for the running job
  // Arrives while the gate is still closed, so the queued job is dropped without waiting for the
  // running one.
  EXPECT_EQ(queued.get().error, "blocking work not run");
  gate.Open();
  stopper.join();
  EXPECT_EQ(running.get().value, 1);
}

}  // namespace
}  // namespace frame
