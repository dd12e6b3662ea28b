#include "frame/client/reserve_within.h"

#include <algorithm>
#include <cstdint>

namespace frame::client {

void ReserveWithin(std::string& body, std::size_t needed, std::size_t most) {
  if (body.capacity() >= needed) return;
  // Past a megabyte, a bounded body takes its whole bound at once: only the
  // pages written are backed, and no trail of outgrown buffers stays behind
  // in the heap (the allocator keeps those for later, resident).
  constexpr std::size_t DOUBLING_UP_TO = 1 << 20;
  std::size_t size = std::max(needed, std::min(body.capacity() * 2, most));
  if (needed > DOUBLING_UP_TO && most != SIZE_MAX) size = std::max(needed, most);
  // A string's own reserve doubles whatever it is asked for: a fresh one,
  // reserved from empty, takes the size asked.
  std::string grown;
  grown.reserve(size);
  grown.append(body);
  body.swap(grown);
}

}  // namespace frame::client
