#pragma once
// Runs CPU-heavy work on the worker pool and resumes the
// awaiting coroutine on its own executor with the outcome. Nothing is thrown
// to the caller: a job the pool refuses or drops, and an exception from the
// work, come back as the error of the result.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frame/core/result.h"
#include "frame/work/worker_pool.h"

namespace frame {

namespace blocking_detail {

// The work and the awaiting handler, shared by the initiation and the job.
// The handler is completed once: with the work's outcome, or, when the last
// owner lets go before that (job refused or dropped), with an error.
template <class T, class F, class Handler, class Executor>
class Call {
 public:
  Call(F fn, Handler handler, Executor ex) : fn_(std::move(fn)), handler_(std::move(handler)), ex_(std::move(ex)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (handler_) Complete(Result<T>::Failure(refusal_.empty() ? "blocking work not run" : refusal_));
  }

  // On a worker thread.
  void Run() {
    Result<T> outcome;
    try {
      outcome = Result<T>::Success(fn_());
    } catch (const std::exception& e) {
      outcome = Result<T>::Failure(std::string("blocking work failed: ") + e.what());
    } catch (...) {
      outcome = Result<T>::Failure("blocking work failed");
    }
    Complete(std::move(outcome));
  }

  void Refused(std::string why) { refusal_ = std::move(why); }

 private:
  void Complete(Result<T> outcome) noexcept {
    if (!handler_) return;
    try {
      // The awaiting io_context counts this handoff as work until post has
      // returned: post signals a waiting thread after letting go of the
      // queue's lock, and the io_context must not run out of work and be
      // destroyed between the two.
      auto handoff = boost::asio::make_work_guard(ex_);
      boost::asio::post(ex_,
                        [h = std::move(*handler_), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
    } catch (...) {
      // Out of memory: the handler goes with the rest, and Asio unwinds the
      // awaiting coroutine on its executor.
    }
    handler_.reset();
  }

  F fn_;
  std::optional<Handler> handler_;
  Executor ex_;
  std::string refusal_;
};

}  // namespace blocking_detail

// f's value, or an error when the pool did not run f or f threw.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F>>> RunBlocking(WorkerPool& pool, F f) {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<T>, "blocking work returns its outcome");
  auto ex = co_await boost::asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice, and this one holds the caller's executor.
  auto launch = [&pool, ex, fn = std::move(f)](auto handler) mutable {
    using CallT = blocking_detail::Call<T, F, decltype(handler), decltype(ex)>;
    std::shared_ptr<CallT> call;
    try {
      call = std::make_shared<CallT>(std::move(fn), std::move(handler), ex);
      if (auto refused = pool.Post([call] { call->Run(); })) call->Refused(std::move(*refused));
    } catch (...) {
      // Allocation failed; whatever was built completes the handler as it goes.
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<T>)>(
      std::move(launch), boost::asio::use_awaitable);
}

}  // namespace frame
