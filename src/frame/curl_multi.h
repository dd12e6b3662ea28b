#pragma once
// One libcurl multi handle driven by an io_context: curl's socket and timer
// callbacks become waits on asio descriptors and a steady timer, so every
// transfer runs on the io_context's threads without a thread of its own.
// Every member below except the factory and the destructor must be called on
// the strand; curl itself is only ever entered from there.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace frame {

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // Called on the strand once a transfer has ended and left the multi handle.
  using DoneHandler = std::function<void(CURLcode)>;

  // Result code handed to DoneHandlers of transfers cut off by Close.
  static constexpr CURLcode CLOSED = CURL_LAST;

  // maxConnects: connections kept open in the cache once their transfer
  // ended. idleClose: once no transfer has run for that long, every cached
  // connection is closed (curl itself only looks at its cache when a new
  // transfer starts); zero keeps them.
  static std::shared_ptr<CurlMulti> Create(boost::asio::io_context& ioc, long maxConnects,
                                           std::chrono::milliseconds idleClose);

  // Runs when the last handler holding the object is gone, so nothing else
  // touches curl at that moment, whatever thread it runs on.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& GetStrand() const { return strand_; }

  // Starts a prepared easy handle; an error text when curl refuses it.
  std::optional<std::string> Add(CURL* easy, DoneHandler done);
  // Takes a transfer out without calling its DoneHandler; false if unknown.
  bool Remove(CURL* easy);
  // Lets a transfer whose read callback paused continue.
  void Resume(CURL* easy);
  // Ends every transfer with CLOSED and refuses new ones.
  void Close();

 private:
  struct Watch;

  CurlMulti(boost::asio::io_context& ioc, long maxConnects, std::chrono::milliseconds idleClose);

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  static int onClose(void* clientp, curl_socket_t s);

  void watch(curl_socket_t s, int what);
  void park(curl_socket_t s);
  void forget(curl_socket_t s);
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w);
  void onReady(curl_socket_t s, const std::shared_ptr<Watch>& w, boost::system::error_code ec, int flag);
  void setTimer(long timeoutMs);
  void drain();
  void configure();
  void armIdleClose();
  void closeIdleConnections();

  Strand strand_;
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;  // the time-out curl asked for last
  boost::asio::steady_timer idleTimer_;
  long maxConnects_;
  std::chrono::milliseconds idleClose_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, DoneHandler> transfers_;
};

}  // namespace frame
