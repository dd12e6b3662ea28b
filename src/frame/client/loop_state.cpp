/*
 * Finds or makes an origin's pool and the loop's one TLS context, and ends idle and running work
 * when the client goes. Nothing locks, so every call must come on the loop's own thread.
 */
#include "frame/client/loop_state.h"

#include <vector>

#include "frame/client/call.h"

namespace frame::client {

std::shared_ptr<Pool> LoopState::PoolFor(const std::string& origin, const ClientOptions& options) {
  auto it = pools.find(origin);
  if (it != pools.end()) return it->second;
  constexpr long A_FEW = 2;
  const long keep = options.maxIdlePerHost > 0 ? options.maxIdlePerHost : A_FEW;
  auto pool = std::make_shared<Pool>(ex, static_cast<std::size_t>(keep), options.idleConnectionTimeout);
  pools.emplace(origin, pool);
  return pool;
}

boost::asio::ssl::context& LoopState::Tls(bool verify) {
  namespace ssl = boost::asio::ssl;
  // verify counts only on the first call; later calls get the same context whatever they pass.
  if (tls) return *tls;
  tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_compression);
  if (verify) {
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
  } else {
    tls->set_verify_mode(ssl::verify_none);
  }
  return *tls;
}

void LoopState::Close() {
  closed = true;
  for (auto& [origin, pool] : pools) pool->Close();
  // Iterates over a copy, so that a call leaving the active set during Abort cannot invalidate the
  // loop.
  std::vector<Call*> calls(active.begin(), active.end());
  for (Call* call : calls) call->Abort("client closed");
}

}  // namespace frame::client
