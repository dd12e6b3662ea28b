#pragma once
// Feeds a supervisor's watchdog only while every I/O loop turns. Each loop
// beats on a timer of its own; the beat that completes a round (every loop
// has beaten since the last keep-alive) sends the next keep-alive. A loop
// stuck in a blocking call or a handler that never returns stops beating,
// the keep-alives stop, and the supervisor restarts the process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace frame {

class Watchdog {
 public:
  // period: time between two beats of one loop; the keep-alives follow at
  // about that pace while every loop turns. keepAlive may be called on any
  // loop's thread, and by two of them at once; it must not throw.
  Watchdog(std::vector<boost::asio::io_context*> loops, std::chrono::steady_clock::duration period,
           std::function<void()> keepAlive);

  // Starts each loop's beat; it runs for as long as its loop runs, and the
  // first beats (and so the first keep-alive) come as soon as the loops turn.
  void Start();

 private:
  struct Round;
  static boost::asio::awaitable<void> beat(std::shared_ptr<Round> round, std::size_t loop,
                                           std::chrono::steady_clock::duration period);

  std::vector<boost::asio::io_context*> loops_;
  std::chrono::steady_clock::duration period_;
  std::shared_ptr<Round> round_;
};

}  // namespace frame
