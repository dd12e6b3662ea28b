#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "body_source.h"

namespace routersim {

// One HTTP answer as the session is to send it; produced by the default API,
// the control API and scripts alike.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  BodySource body;
  std::chrono::milliseconds delay{0};
  // Close the connection without writing anything.
  bool drop = false;
  // Announce the full length but close after this many body bytes.
  std::optional<std::uint64_t> truncateAt;
};

}  // namespace routersim
