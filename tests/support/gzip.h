#pragma once
// Gzip bodies for test backends, made with zlib: an ordinary compressed text
// and a bomb, a small body that decodes to a great many bytes.

#include <zlib.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

// The gzip form of `repeat` copies of `text`, compressed as far as zlib can.
inline std::string Gzip(std::string_view text, std::size_t repeat = 1) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  char buf[65536];
  auto pump = [&](int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (std::size_t i = 0; i < repeat; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    pump(Z_NO_FLUSH);
  }
  pump(Z_FINISH);
  deflateEnd(&z);
  return out;
}

// `mib` MiB of blanks in gzip: about a thousandth of that on the wire.
inline std::string GzipBomb(std::size_t mib) { return Gzip(std::string(1 << 20, ' '), mib); }

}  // namespace testsupport
