#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace routersim {

// One request as the simulated router received it.
struct RequestRecord {
  std::string method;
  std::string target;
  // Lower-case names; a name sent more than once maps to an array.
  boost::json::object headers;
  std::uint64_t bodyLength = 0;
  std::string bodySha256;
  // The body itself, kept only when it is small.
  std::optional<std::string> body;
  bool chunked = false;
  bool websocket = false;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The requests received since the last clear, in arrival order, for tests to
// inspect. WebSocket messages from the caller are added to their record while
// the connection lasts.
class RequestLog {
 public:
  // Bodies up to this size are logged whole.
  static constexpr std::size_t KEPT_BODY_LIMIT = 64 * 1024;

  // Answers the id under which later WebSocket messages are added.
  std::uint64_t Add(RequestRecord record);
  // Ignored when the record has been cleared meanwhile.
  void AddWsMessage(std::uint64_t id, WsMessage message);
  void Clear();
  boost::json::array ToJson() const;

 private:
  struct Entry {
    RequestRecord record;
    std::vector<WsMessage> wsMessages;
  };

  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace routersim
