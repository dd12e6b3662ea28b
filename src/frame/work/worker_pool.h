#pragma once
// A fixed set of threads for CPU-heavy work (decoding large bodies) and
// for deleting expired log files, so that neither the I/O threads nor the
// log writer wait on them. Waiting for the outside world (host programs,
// peers) belongs on the I/O loops, never here. Jobs
// beyond the busy threads wait in a queue of bounded length; what does not
// fit is refused, never run on the caller.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/core/result.h"

namespace frame {

struct WorkerPoolOptions {
  std::size_t threads = 0;     // worker threads, started at construction
  std::size_t queueLimit = 0;  // jobs that may wait while every thread is busy
};

class WorkerPool {
 public:
  // Threads that fail to start are done without; a pool left with none
  // refuses every job.
  explicit WorkerPool(WorkerPoolOptions options);
  // Lets running jobs finish; jobs still queued are destroyed unrun.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for a worker thread, or says why it was refused (queue full,
  // no worker thread, stopping); a refused job is destroyed unrun. An
  // exception escaping a job is dropped; wrap the work to report it.
  Error Post(std::function<void()> job);

  std::size_t Threads() const { return threads_.size(); }

 private:
  void work();

  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace frame
