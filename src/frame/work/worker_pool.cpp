#include "frame/work/worker_pool.h"

#include <exception>
#include <utility>

namespace frame {

WorkerPool::WorkerPool(WorkerPoolOptions options) : queueLimit_(options.queueLimit) {
  threads_.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // the threads already running serve alone
    }
  }
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  // Outside the lock: a job's destructor may report that it never ran.
  dropped.clear();
  for (auto& t : threads_) t.join();
}

Error WorkerPool::Post(std::function<void()> job) {
  try {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return "worker pool stopping";
      if (threads_.empty()) return "no worker thread";
      // Queued jobs that an idle thread is about to take do not wait.
      if (queue_.size() >= idle_ + queueLimit_) return "worker pool queue full";
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("worker pool: ") + e.what();
  } catch (...) {
    return "worker pool: unknown failure";
  }
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A worker thread outlives every job.
    }
  }
}

}  // namespace frame
