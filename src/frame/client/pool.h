#pragma once
// The idle connections of one origin on one loop: at most so many, each
// watched while it waits and closed after the idle time. Used only from its
// loop's thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame/client/connection.h"

namespace frame::client {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // idleTimeout 0 keeps connections for as long as the peer does.
  Pool(boost::asio::any_io_executor ex, std::size_t maxIdle, std::chrono::milliseconds idleTimeout);
  ~Pool();

  // The most recently kept connection that is still usable, or nullptr.
  std::shared_ptr<Connection> Take();
  // Keeps a connection that finished its answer cleanly; one beyond the
  // limit is closed.
  void Put(std::shared_ptr<Connection> conn);
  // Closes every idle connection; later ones are closed as they come back.
  void Close();
  std::size_t Idle() const { return idle_.size(); }

 private:
  void drop(const Connection* conn);
  void armSweep();
  void sweep();

  std::size_t maxIdle_;
  std::chrono::milliseconds idleTimeout_;
  std::vector<std::shared_ptr<Connection>> idle_;  // oldest first
  boost::asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  bool closed_ = false;
};

}  // namespace frame::client
