#include "frame/work/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

namespace frame {
namespace {

// Holds the jobs that wait on it until opened.
class Gate {
 public:
  void Wait() { opened_.wait(); }
  void Open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

TEST(WorkerPoolTest, JobsBeyondTheThreadsWaitInTheQueueUpToItsLimit) {
  WorkerPool pool({2, 3});
  ASSERT_EQ(pool.Threads(), 2u);
  Gate gate;
  std::latch busy(2);
  std::latch done(5);
  auto holding = [&] {
    busy.count_down();
    gate.Wait();
    done.count_down();
  };
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(pool.Post(holding)) << i;
  busy.wait();  // both threads hold a job
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool.Post([&] { done.count_down(); })) << "queued " << i;
  EXPECT_EQ(pool.Post([] {}), "worker pool queue full");
  gate.Open();
  done.wait();  // the queued jobs all run once the threads are free again
}

TEST(WorkerPoolTest, PoolWithoutThreadsRefusesEveryJob) {
  WorkerPool pool({0, 8});
  bool ran = false;
  EXPECT_EQ(pool.Post([&] { ran = true; }), "no worker thread");
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, ThrowingJobLeavesTheWorkerServing) {
  WorkerPool pool({1, 4});
  ASSERT_FALSE(pool.Post([] { throw std::runtime_error("boom"); }));
  std::promise<void> after;
  ASSERT_FALSE(pool.Post([&] { after.set_value(); }));
  after.get_future().wait();
}

// Opens the gate when the job that owns it is destroyed.
struct OpenOnDrop {
  Gate& gate;
  ~OpenOnDrop() { gate.Open(); }
};

TEST(WorkerPoolTest, StoppingDropsQueuedJobsAndFinishesRunningOnes) {
  Gate gate;
  int ran = 0;
  bool queuedRan = false;
  {
    WorkerPool pool({1, 4});
    std::promise<void> started;
    ASSERT_FALSE(pool.Post([&] {
      started.set_value();
      gate.Wait();
      ++ran;
    }));
    started.get_future().wait();
    // Dropping this job is what lets the running one finish.
    ASSERT_FALSE(pool.Post([&, drop = std::make_shared<OpenOnDrop>(gate)] { queuedRan = true; }));
  }
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace frame
