#pragma once
// Backing a large buffer with memory before it is filled.

#include <cstddef>

namespace frame {

// Buffers smaller than this fill without it being worth a system call;
// callers look at the whole buffer, not at the part they back next.
inline constexpr std::size_t MIN_PREFAULT_BYTES = std::size_t{1} << 20;

// Has the kernel back the whole pages of [data, data + size) now, in one
// call, where filling them would take a page fault for every 4 KiB (each
// costly on a virtual machine). The contents stay as they are. Does nothing
// where the kernel cannot.
void PrefaultForWriting(void* data, std::size_t size);

}  // namespace frame
