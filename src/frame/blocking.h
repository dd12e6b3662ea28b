#pragma once
// Runs blocking work (host programs, file system walks) off the I/O threads.
// Each call gets a thread of its own, so a call that never returns holds
// back nothing but its own caller.

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace frame {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F f) {
  using T = std::invoke_result_t<F>;
  using Outcome = std::pair<std::optional<std::conditional_t<std::is_void_v<T>, int, T>>, std::exception_ptr>;
  auto ex = co_await boost::asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice, and this one holds the caller's executor.
  auto launch = [ex, fn = std::move(f)](auto handler) mutable {
    std::thread([ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
      Outcome o;
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          o.first.emplace(0);
        } else {
          o.first.emplace(fn());
        }
      } catch (...) {
        o.second = std::current_exception();
      }
      boost::asio::post(ex, [handler = std::move(handler), o = std::move(o)]() mutable { std::move(handler)(std::move(o)); });
    }).detach();
  };
  Outcome out = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
      std::move(launch), boost::asio::use_awaitable);
  if (out.second) std::rethrow_exception(out.second);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out.first);
}

}  // namespace frame
