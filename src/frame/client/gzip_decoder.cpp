/*
 * Inflates a gzip body through zlib, whose state carries over from one call to the next. Each
 * round enlarges the output by at most 16 KiB, lets zlib fill that space and cuts the string back
 * to what was really made.
 */
#include "frame/client/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "frame/client/reserve_within.h"

namespace frame::client {

GzipDecoder::GzipDecoder() : z_(std::make_unique<z_stream>()) {
  // 16: gzip wrapping only.
  if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) z_.reset();
}

GzipDecoder::~GzipDecoder() {
  if (z_) inflateEnd(z_.get());
}

Error GzipDecoder::Decode(std::string_view& in, std::string& out, std::size_t room) {
  if (!z_) return std::string("gzip: decoder unavailable");
  if (ended_) {
    in = {};
    return std::nullopt;
  }
  constexpr std::size_t STEP = 16 * 1024;
  while (!in.empty() && room > 0) {
    // With room for 20000 bytes the first full round offers 16384 and the next 3616.
    const std::size_t step = std::min(room, STEP);
    const std::size_t had = out.size();
    // The ceiling saturates at SIZE_MAX, since had + room would wrap around for a very large room.
    ReserveWithin(out, had + step, room > SIZE_MAX - had ? SIZE_MAX : had + room);
    out.resize(had + step);
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // zlib counts input in an unsigned int, so a longer input is fed over several rounds.
    const std::size_t given = std::min<std::size_t>(in.size(), UINT_MAX);
    z_->avail_in = static_cast<uInt>(given);
    z_->next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z_->avail_out = static_cast<uInt>(step);
    const int rc = inflate(z_.get(), Z_NO_FLUSH);
    const std::size_t taken = given - z_->avail_in;
    const std::size_t made = step - z_->avail_out;
    out.resize(had + made);
    in.remove_prefix(taken);
    room -= made;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      in = {};
      return std::nullopt;
    }
    if (rc == Z_BUF_ERROR && taken == 0 && made == 0) break;  // needs more input or room
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::string("gzip: ") + (z_->msg ? z_->msg : "invalid compressed data");
  }
  return std::nullopt;
}

}  // namespace frame::client
