#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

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
  struct FreeContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

}  // namespace routersim
