#include "frame/curl_multi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace frame {

namespace asio = boost::asio;

namespace {

// An idle connection became readable: what arrived is read and dropped,
// and the socket shut down, so that curl's own check before it reuses the
// connection finds it closed and opens a new one.
void dropConnection(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// The descriptor only borrows curl's socket: it is released, never closed.
// It stays registered with the reactor while curl keeps the connection, also
// between transfers (what == 0), and is released when curl closes the socket:
// registering a kept connection anew for every transfer cost four system
// calls.
struct CurlMulti::Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  int what = 0;  // CURL_POLL_* that curl asked for last; 0 between transfers
  bool reading = false;
  bool writing = false;
  // Kept in curl's cache with no transfer on it. Anything that arrives now
  // (a peer's close, or stray bytes such as a "408" before it closes) makes
  // the connection unusable, but curl only tells a closed connection from a
  // live one and would read such bytes as the next request's answer.
  bool idle = false;
  bool dropped = false;  // shut down for that reason; curl closes it when it next looks
};

std::shared_ptr<CurlMulti> CurlMulti::Create(asio::io_context& ioc, long maxConnects,
                                             std::chrono::milliseconds idleClose) {
  return std::shared_ptr<CurlMulti>(new CurlMulti(ioc, maxConnects, idleClose));
}

CurlMulti::CurlMulti(asio::io_context& ioc, long maxConnects, std::chrono::milliseconds idleClose)
    : strand_(asio::make_strand(ioc)),
      timer_(strand_),
      idleTimer_(strand_),
      maxConnects_(maxConnects),
      idleClose_(idleClose),
      multi_(curl_multi_init()) {
  configure();
}

void CurlMulti::configure() {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxConnects_);
}

CurlMulti::~CurlMulti() {
  closed_ = true;  // curl calls below must not arm new waits
  for (auto& [s, w] : watches_) w->descriptor.release();
  watches_.clear();
  for (auto& [easy, done] : transfers_) curl_multi_remove_handle(multi_, easy);
  // The handlers own the transfers (and through them their easy handles).
  auto transfers = std::move(transfers_);
  transfers.clear();
  // Closing the cached connections must not call back into a dying object.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
}

std::optional<std::string> CurlMulti::Add(CURL* easy, DoneHandler done) {
  if (closed_) return std::string("client closed");
  idleTimer_.cancel();
  // A connection keeps the close function of the handle that opened it.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  transfers_[easy] = std::move(done);
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    transfers_.erase(easy);
    armIdleClose();
    return std::string(curl_multi_strerror(rc));
  }
  return std::nullopt;
}

bool CurlMulti::Remove(CURL* easy) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return false;
  curl_multi_remove_handle(multi_, easy);
  // Destroy the handler outside the map in case it holds the last reference.
  DoneHandler done = std::move(it->second);
  transfers_.erase(it);
  armIdleClose();
  return true;
}

void CurlMulti::Resume(CURL* easy) {
  if (!transfers_.contains(easy)) return;
  curl_easy_pause(easy, CURLPAUSE_CONT);
  drain();
}

void CurlMulti::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  idleTimer_.cancel();
  for (auto& [s, w] : watches_) w->descriptor.release();
  watches_.clear();
  std::vector<DoneHandler> ended;
  for (auto& [easy, done] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    ended.push_back(std::move(done));
  }
  transfers_.clear();
  for (auto& done : ended) done(CLOSED);
}

int CurlMulti::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlMulti*>(userp);
  if (what == CURL_POLL_REMOVE)
    self->park(s);
  else
    self->watch(s, what);
  return 0;
}

int CurlMulti::onClose(void* clientp, curl_socket_t s) {
  static_cast<CurlMulti*>(clientp)->forget(s);
  return ::close(s);
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* userp) {
  static_cast<CurlMulti*>(userp)->setTimer(timeoutMs);
  return 0;
}

void CurlMulti::watch(curl_socket_t s, int what) {
  if (closed_) return;
  auto& w = watches_[s];
  if (!w) {
    w = std::make_shared<Watch>(strand_);
    boost::system::error_code ec;
    w->descriptor.assign(s, ec);
    if (ec) {
      // Without a watch curl never hears of this socket again; its own
      // time-outs end the transfer.
      watches_.erase(s);
      return;
    }
  }
  w->what = what;
  w->idle = false;
  arm(s, w);
}

// curl has no transfer on the socket for now. A wait still pending stays: if
// it fires meanwhile, curl is not told (a paused transfer reads when it
// resumes; a kept connection is dropped, see drain), and a transfer that
// takes the connection up again finds it waiting already.
void CurlMulti::park(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it != watches_.end()) it->second->what = 0;
}

// The socket is about to be closed, and its number may come back with the
// next socket opened: the descriptor must leave the reactor now.
void CurlMulti::forget(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  auto w = std::move(it->second);
  watches_.erase(it);
  w->descriptor.release();  // cancels the pending waits; curl closes the socket
}

void CurlMulti::arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(
        asio::posix::descriptor_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), s, w](boost::system::error_code ec) {
          w->reading = false;
          self->onReady(s, w, ec, CURL_CSELECT_IN);
        }));
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(
        asio::posix::descriptor_base::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this(), s, w](boost::system::error_code ec) {
          w->writing = false;
          self->onReady(s, w, ec, CURL_CSELECT_OUT);
        }));
  }
}

void CurlMulti::onReady(curl_socket_t s, const std::shared_ptr<Watch>& w, boost::system::error_code ec, int flag) {
  if (ec == asio::error::operation_aborted) return;
  auto current = [&] {
    auto it = watches_.find(s);
    return it != watches_.end() && it->second == w;
  };
  // A wait of a socket that curl has closed meanwhile (its number may
  // already belong to a new connection), or of one that it keeps between
  // transfers.
  if (!current()) return;
  if (w->what == 0) {
    if (w->idle && !w->dropped && !ec && flag == CURL_CSELECT_IN) {
      dropConnection(w->descriptor.native_handle());
      w->dropped = true;
    }
    return;
  }
  int running = 0;
  curl_multi_socket_action(multi_, s, ec ? CURL_CSELECT_ERR : flag, &running);
  drain();
  // After a failed wait curl learns of the error and its own time-outs take
  // over; waiting again would only spin.
  if (!ec && current()) arm(s, w);
}

void CurlMulti::setTimer(long timeoutMs) {
  // Each call replaces the time-out before it.
  const std::uint64_t generation = ++timerGeneration_;
  if (timeoutMs < 0) {
    timer_.cancel();
    return;
  }
  if (closed_) return;
  auto fire = [self = shared_from_this(), generation] {
    if (self->closed_ || generation != self->timerGeneration_) return;
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->drain();
  };
  // curl must not be re-entered from inside its own callback, so even a
  // zero time-out runs later; it needs no timer (curl asks for one with
  // every transfer it starts).
  if (timeoutMs == 0) {
    timer_.cancel();
    asio::post(strand_, std::move(fire));
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  timer_.async_wait(asio::bind_executor(strand_, [fire = std::move(fire)](boost::system::error_code ec) {
    if (!ec) fire();
  }));
}

void CurlMulti::drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    // The connection it leaves in curl's cache is watched until a transfer
    // takes it up again (unless a transfer that waited took it at once).
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (rc == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK) {
      auto watched = watches_.find(kept);
      if (watched != watches_.end() && watched->second->what == 0) {
        const auto& w = watched->second;
        w->idle = true;
        if (!w->dropped && !w->reading) {
          w->reading = true;
          w->descriptor.async_wait(
              asio::posix::descriptor_base::wait_read,
              asio::bind_executor(strand_, [self = shared_from_this(), s = kept, w](boost::system::error_code ec) {
                w->reading = false;
                self->onReady(s, w, ec, CURL_CSELECT_IN);
              }));
        }
      }
    }
    auto it = transfers_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == transfers_.end()) continue;
    DoneHandler done = std::move(it->second);
    transfers_.erase(it);
    done(rc);
  }
  armIdleClose();
}

void CurlMulti::armIdleClose() {
  if (closed_ || idleClose_.count() <= 0 || !transfers_.empty()) return;
  idleTimer_.expires_after(idleClose_);
  idleTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_ || !self->transfers_.empty()) return;
    self->closeIdleConnections();
  }));
}

// No transfer has run for idleClose_, so every cached connection has been
// idle at least that long. curl has no call that empties its cache, so the
// multi handle is replaced; with no transfer in it nothing else is lost.
void CurlMulti::closeIdleConnections() {
  timer_.cancel();
  for (auto& [s, w] : watches_) w->descriptor.release();
  watches_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
  multi_ = curl_multi_init();
  configure();
}

}  // namespace frame
