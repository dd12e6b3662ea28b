#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device_state.h"
#include "incoming.h"
#include "reply.h"

namespace routersim {

// The router's own answers when no script takes a request: realistic data in
// the router's JSON envelope, file downloads for the export paths, and 404 for
// anything else.
class DefaultApi {
 public:
  DefaultApi(DeviceState& device, std::chrono::steady_clock::time_point started);

  Reply Answer(const Incoming& request) const;
  // The JSON status pushed over default WebSocket connections.
  std::string StatusMessage(std::uint64_t seq) const;

 private:
  std::int64_t uptimeSeconds() const;

  DeviceState& device_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace routersim
