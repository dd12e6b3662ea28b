#pragma once
// The relay handler: passes a request on to the backend API and writes the
// answer back, re-encoded as JSON in almost every case, with the relay's
// cache and CORS headers. Last handler of its chain.

#include <chrono>
#include <string>
#include <vector>

#include "frame/client/net_client.h"
#include "frame/http/engine.h"
#include "frame/log/logger.h"
#include "relay/ws_bridge.h"

namespace relay {

struct RelayOptions {
  std::string backendBase;
  std::string zidLoginPath;
  std::string zidLoginTarget;  // the backend's sign-in URL
  std::vector<std::string> exportPaths;
  std::vector<std::string> paginatedPaths;
  // Pause before answering a transport failure.
  std::chrono::milliseconds failurePause{0};
};

// The backend paths whose GET answers pass through as files.
extern const std::vector<std::string> RESP_WITH_EXPORT_FILE;
// The backend paths whose GET answers are paginated lists.
extern const std::vector<std::string> RESP_WITH_PAGINATION;

// True when at least one entry of the list occurs anywhere in text.
bool contains(const std::vector<std::string>& list, std::string_view text);

class CorsMiddleware {
 public:
  // shared: the shared outbound client (GET, POST, ZID sign-in);
  // plain: the default client (PUT, PATCH, DELETE).
  CorsMiddleware(RelayOptions options, frame::NetClient& shared, frame::NetClient& plain, WsBridge& bridge,
                 frame::Logger& log);

  frame::NamedHandler Handler();

 private:
  boost::asio::awaitable<void> handle(frame::Context& ctx);
  boost::asio::awaitable<void> zidLogin(frame::Context& ctx, std::string contentType);
  boost::asio::awaitable<void> answer(frame::Context& ctx, const std::string& url,
                                      frame::Result<frame::ClientResponse> r);
  boost::asio::awaitable<void> relayExport(frame::Context& ctx, const std::string& url, frame::ClientRequest req);
  boost::asio::awaitable<void> noAnswer(frame::Context& ctx, const std::string& reason);
  // The backend's answer in the log, its secrets masked.
  void logAnswer(std::string_view body);

  RelayOptions options_;
  frame::NetClient& shared_;
  frame::NetClient& plain_;
  WsBridge& bridge_;
  frame::Logger& log_;
};

}  // namespace relay
