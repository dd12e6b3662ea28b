#pragma once
// The WebSocket bridge: opens a WebSocket to the backend at the request's
// URL, upgrades the caller's request, and sends the caller the latest
// backend message every five seconds as a text message.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "frame/http/context.h"
#include "frame/log/logger.h"

namespace relay {

struct WsBridgeOptions {
  std::string backendWsBase;
  std::chrono::milliseconds dialTimeout{0};
  std::chrono::milliseconds resendInterval{0};
  // The largest message taken from either side; a larger one closes the
  // bridge with 1009. Never 0, which would lift the limit.
  std::size_t messageMax = 1;
};

class WsBridge {
 public:
  WsBridge(boost::asio::io_context& ioc, WsBridgeOptions options, frame::Logger& log);
  ~WsBridge();

  // Writes the whole answer (101 and the bridge, or a failure answer) or,
  // when the backend cannot be reached, nothing at all so that the
  // listener's default answer follows. Returns without waiting for the
  // bridge to end.
  boost::asio::awaitable<void> Bridge(frame::Context& ctx, std::string urlText);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
