#pragma once
// What every loopback test server shares: a listener on 127.0.0.1 at an
// ephemeral port, run by a thread of its own, that hands each accepted
// connection to the server's session coroutine on that thread. A server
// declares its Listener last, so that the thread is stopped before anything
// a session uses goes away.

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio.hpp>

namespace testsupport {

class Listener {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  explicit Listener(Session session) : session_(std::move(session)) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    boost::asio::co_spawn(ioc_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Listener() {
    ioc_.stop();
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      boost::asio::co_spawn(ioc_, session_(std::move(socket)), boost::asio::detached);
    }
  }

  Session session_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
