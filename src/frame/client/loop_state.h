#pragma once
// What the client keeps on one loop: a pool per origin and the calls in
// flight, touched only on that loop's one thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "frame/client/net_client.h"
#include "frame/client/pool.h"

namespace frame::client {

class Call;

// What every call of one client shares, read-only.
struct ClientShared {
  ClientOptions options;
  Connector connect;
};

struct LoopState {
  boost::asio::any_io_executor ex;
  boost::asio::execution_context* context = nullptr;
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  std::unordered_set<Call*> active;
  bool closed = false;
  // Made for the first https call: a TLS context costs memory (OpenSSL's
  // algorithm tables) that a client of plain HTTP never needs.
  std::unique_ptr<boost::asio::ssl::context> tls;

  boost::asio::ssl::context& Tls(bool verify);

  std::shared_ptr<Pool> PoolFor(const std::string& origin, const ClientOptions& options);
  // The client goes: idle connections close, calls in flight fail.
  void Close();
};

}  // namespace frame::client
