/*
 * Keeps idle connections in the order they came back: reuse takes from the back, while the limit
 * and the timeout close from the front. Put starts a watch on a connection and Take ends it before
 * handing the connection out. One timer, set for the oldest entry, serves the whole list and is
 * armed again after a sweep that leaves something.
 */
#include "frame/client/pool.h"

#include <algorithm>

namespace frame::client {

Pool::Pool(boost::asio::any_io_executor ex, std::size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout), sweep_(std::move(ex)) {}

Pool::~Pool() {
  for (auto& c : idle_) c->Close();
}

std::shared_ptr<Connection> Pool::Take() {
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (!conn->IsOpen()) continue;
    conn->Unwatch();
    return conn;
  }
  return nullptr;
}

void Pool::Put(std::shared_ptr<Connection> conn) {
  if (closed_ || maxIdle_ == 0 || !conn->IsOpen()) {
    conn->Close();
    return;
  }
  if (idle_.size() >= maxIdle_) {
    idle_.front()->Close();
    idle_.erase(idle_.begin());
  }
  conn->reused = true;
  conn->idleSince = std::chrono::steady_clock::now();
  // A peer that closes, or sends anything, while the connection waits makes
  // it unusable: it leaves the pool at once.
  std::weak_ptr<Pool> pool = weak_from_this();
  // The callback holds the pool weakly and the connection as a bare address, used only for
  // comparison, so the watch itself keeps neither alive.
  conn->Watch([pool, raw = conn.get()] {
    if (auto p = pool.lock()) p->drop(raw);
  });
  idle_.push_back(std::move(conn));
  armSweep();
}

void Pool::drop(const Connection* conn) {
  auto it = std::find_if(idle_.begin(), idle_.end(), [conn](const auto& c) { return c.get() == conn; });
  if (it == idle_.end()) return;
  (*it)->Close();
  idle_.erase(it);
}

void Pool::Close() {
  closed_ = true;
  for (auto& c : idle_) c->Close();
  idle_.clear();
  sweep_.cancel();
}

void Pool::armSweep() {
  if (sweepArmed_ || idleTimeout_.count() <= 0 || idle_.empty()) return;
  sweepArmed_ = true;
  // If this oldest entry is taken meanwhile, the timer still fires at its time; sweep then closes
  // only what is due and arms for the new front.
  sweep_.expires_at(idle_.front()->idleSince + idleTimeout_);
  sweep_.async_wait([pool = weak_from_this()](boost::system::error_code ec) {
    auto p = pool.lock();
    if (!p) return;
    p->sweepArmed_ = false;
    if (!ec) p->sweep();
  });
}

void Pool::sweep() {
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty() && now - idle_.front()->idleSince >= idleTimeout_) {
    idle_.front()->Close();
    idle_.erase(idle_.begin());
  }
  armSweep();
}

}  // namespace frame::client
