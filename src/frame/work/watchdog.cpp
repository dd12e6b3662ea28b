#include "frame/work/watchdog.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace frame {

// The loops that have beaten since the last keep-alive. Shared by the loops'
// threads: atomics, no lock, so that a stuck loop can hold up nothing but
// the keep-alive.
struct Watchdog::Round {
  explicit Round(std::size_t loops, std::function<void()> ping) : keepAlive(std::move(ping)), beaten(loops) {}

  void Beat(std::size_t loop) {
    if (beaten[loop].exchange(true)) return;  // already counted in this round
    if (count.fetch_add(1) + 1 < beaten.size()) return;
    // This beat completed the round: start the next one, then send. The
    // count is reset before the marks, so a beat that finds its mark
    // cleared always counts in the new round.
    count.store(0);
    for (auto& b : beaten) b.store(false);
    keepAlive();
  }

  const std::function<void()> keepAlive;
  std::vector<std::atomic<bool>> beaten;
  std::atomic<std::size_t> count{0};
};

Watchdog::Watchdog(std::vector<asio::io_context*> loops, std::chrono::steady_clock::duration period,
                   std::function<void()> keepAlive)
    : loops_(std::move(loops)), period_(period), round_(std::make_shared<Round>(loops_.size(), std::move(keepAlive))) {}

void Watchdog::Start() {
  for (std::size_t i = 0; i < loops_.size(); ++i) asio::co_spawn(*loops_[i], beat(round_, i, period_), asio::detached);
}

// One loop's beat: now, then once a period for as long as the loop runs.
asio::awaitable<void> Watchdog::beat(std::shared_ptr<Round> round, std::size_t loop,
                                     std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    round->Beat(loop);
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace frame
