#pragma once
// The head of an outbound request as it goes on the wire: the caller's
// fields checked, the client's own added, Beast's serializer writes it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/core/result.h"

namespace frame::client {

struct HeadParts {
  std::string_view method;
  std::string_view target;
  std::string_view host;  // the Host header, unless the caller sent one
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool askGzip = false;
  std::optional<std::size_t> contentLength;  // a whole body (or 0 for an absent one that says so)
  bool chunked = false;                      // a streamed body
};

// Only the caller's headers go out beside Host, the framing and the gzip
// wish: no Accept, no User-Agent, no Expect of the client's own. The
// caller's own framing headers give way to the client's. Fails on a
// method or header that would break the head.
Result<std::string> WriteHead(const HeadParts& parts);

}  // namespace frame::client
