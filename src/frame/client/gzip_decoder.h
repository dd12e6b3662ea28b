#pragma once
// Decodes a gzip body as it arrives, in steps of bounded output, so that a
// small compressed body cannot grow without end before a limit sees it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "frame/core/result.h"

struct z_stream_s;

namespace frame::client {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `in` (which it advances) and appends at most
  // `room` bytes to `out`; call again while `in` is not empty. Fails on
  // data that is no gzip; bytes after the end of the gzip data are dropped.
  Error Decode(std::string_view& in, std::string& out, std::size_t room);
  // The whole gzip data was decoded (its check passed).
  bool Ended() const { return ended_; }

 private:
  std::unique_ptr<z_stream_s> z_;
  bool ended_ = false;
};

}  // namespace frame::client
