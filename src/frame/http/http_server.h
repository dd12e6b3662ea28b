#pragma once
// A TCP listener serving HTTP/1.0 and HTTP/1.1 with one engine. Every
// connection runs as a coroutine on one loop; there are no read, write or
// idle time-outs, persistent connections are on, and a request's
// header block may be up to HEADER_LIMIT bytes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "frame/core/result.h"
#include "frame/http/engine.h"
#include "frame/http/http_connection.h"

namespace frame {

struct ServerOptions {
  std::string host;
  std::string port;
  // How long ListenWhenReady waits before it tries a failed listen again;
  // zero: it does not.
  std::chrono::milliseconds listenRetry{0};
};

class HttpServer {
 public:
  // Accepted connections are handed to `loops` in turn (none: to `ioc`),
  // each staying on its loop for its whole life. Each loop, `ioc` included,
  // is run by one thread, so that a request's work never crosses threads.
  HttpServer(asio::io_context& ioc, const Engine& engine, ServerOptions options,
             std::vector<asio::io_context*> loops = {});

  // Opens the listening socket; the error text names the failure.
  Error Listen();
  // Listen, tried again every listenRetry until it succeeds: an address of
  // the host may come up only after the service has started. Only the first
  // failure goes to `failed`, the later ones pass quietly. Without a retry
  // interval it returns that first failure; otherwise only once listening.
  // The server must outlive the wait.
  asio::awaitable<Error> ListenWhenReady(std::function<void(const std::string&)> failed);
  // The bound port (after Listen), for tests on port 0.
  unsigned short Port() const;
  // Accepts until the acceptor fails; returns that failure.
  asio::awaitable<Error> Serve();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace frame
