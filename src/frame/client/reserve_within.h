#pragma once
// How a body held whole grows: by doubling, as a string does, up to a
// megabyte, then to its bound at once.

#include <cstddef>
#include <string>

namespace frame::client {

// Makes room in `body` for `needed` bytes in all, growing it as a string
// does (doubling) but never past `most`, and to `most` at once beyond a
// megabyte (SIZE_MAX: no bound): a body that stops at its limit holds no
// more than the limit, and leaves no outgrown buffers behind.
void ReserveWithin(std::string& body, std::size_t needed, std::size_t most);

}  // namespace frame::client
