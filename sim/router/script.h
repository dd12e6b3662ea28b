#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reply.h"

namespace routersim {

// How a scripted WebSocket behaves once accepted.
struct WsScript {
  std::vector<std::string> messages;
  bool binary = false;
  std::chrono::milliseconds interval{100};
  // Close with this code after closeAfter messages (all of them when absent);
  // without either the connection stays open after the last message.
  std::optional<std::uint16_t> closeCode;
  std::optional<std::size_t> closeAfter;
};

// A canned answer that a test installs for requests it matches.
struct Script {
  std::optional<std::string> method;  // any method when absent
  std::string target;
  bool prefix = false;  // target is a prefix rather than the exact request target
  Reply reply;
  std::uint64_t times = 0;  // 0 = forever
  // Present: the script answers WebSocket upgrades only, and accepts them.
  std::optional<WsScript> ws;

  bool Matches(std::string_view requestMethod, std::string_view requestTarget, bool upgrade) const;
};

struct ScriptParse {
  std::optional<Script> script;
  std::string error;
};

// Reads a script from the JSON that tests post; the members are described in
// the README.
ScriptParse ParseScript(const boost::json::value& json);

}  // namespace routersim
