#include "base64.h"

#include <openssl/evp.h>

namespace routersim {
namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Scripts may wrap lines and leave the padding out; OpenSSL's block
  // decoder wants neither, so the text is normalised first.
  std::string clean;
  std::size_t pads = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (!isBase64Char(c) || pads > 0) return std::nullopt;
    clean += c;
  }
  // Six leftover bits cannot come from whole bytes.
  if (clean.size() % 4 == 1) return std::nullopt;
  const std::size_t missing = (4 - clean.size() % 4) % 4;
  clean.append(missing, '=');
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - missing);
  return out;
}

}  // namespace routersim
