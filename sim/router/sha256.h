#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace routersim {

// Incremental SHA-256, so that uploads of any size are hashed as they arrive.
class Sha256 {
public:
    Sha256();

    void Update(const void* data, std::size_t size);
    // Ends the computation; the object must not be updated afterwards.
    std::array<std::uint8_t, 32> Finish();
    std::string FinishHex();

private:
    void compressBlock(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t totalBytes_ = 0;
};

}  // namespace routersim
