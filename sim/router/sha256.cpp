/*
 * Computes a SHA-256 digest through an OpenSSL context that the constructor starts, Update feeds
 * and one Finish or FinishHex call ends.
 */
#include "sha256.h"

namespace routersim {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }

void Sha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
  return digest;
}

std::string Sha256::FinishHex() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : Finish()) {
    // High half first, so byte 0x0f becomes "0f" and keeps its leading zero.
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

}  // namespace routersim
