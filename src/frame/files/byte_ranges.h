#pragma once
// Byte ranges of a Range header ("bytes=0-99,200-") and the layout of a
// multipart/byteranges body that carries several of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/core/result.h"

namespace frame {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Error texts of ParseRange; they are also the bodies of the 416 answers.
inline constexpr std::string_view INVALID_RANGE = "invalid range";
inline constexpr std::string_view RANGE_NO_OVERLAP = "invalid range: failed to overlap";

// The ranges of a Range header value for a content of `size` bytes, clipped
// to it, in the order asked. An empty header gives no ranges. Ranges that
// start at or past the end are dropped; when that leaves none the error is
// RANGE_NO_OVERLAP. Anything but a well-formed "bytes=" set is INVALID_RANGE.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000".
std::string ContentRange(const ByteRange& range, std::uint64_t size);

// The sum of the lengths, or the largest value when the sum does not fit:
// callers compare it with the size to refuse overlapping ranges, and a
// wrapped sum would slip past.
std::uint64_t TotalLength(const std::vector<ByteRange>& ranges);

// Overlapping and adjacent ranges joined into one, so that no byte is sent
// twice however the set was written. The joined range stands where the
// first of its members stood; ranges that touch no other keep their order.
// The ranges lie inside a content, as ParseRange gives them.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges);

// Most ranges, after merging, answered as a multipart body; a longer set is
// answered with the whole content.
inline constexpr std::size_t MAX_RANGES = 100;

// A multipart/byteranges body: for each range a header block, then its
// bytes; a closing delimiter at the end. The length is known up front so the
// answer can carry Content-Length while the parts are produced as it is sent.
class MultipartRanges {
 public:
  // partType is the content's own type, repeated in each part; may be empty.
  MultipartRanges(std::vector<ByteRange> ranges, std::string partType, std::uint64_t size, std::string boundary);

  std::string ContentType() const;  // "multipart/byteranges; boundary=..."
  const std::vector<ByteRange>& Ranges() const { return ranges_; }
  // Delimiter and header lines that go before the bytes of range i.
  std::string PartHeader(std::size_t i) const;
  std::string Closing() const;
  std::uint64_t BodyLength() const;

 private:
  std::vector<ByteRange> ranges_;
  std::string partType_;
  std::uint64_t size_;
  std::string boundary_;
};

// A fresh random boundary text, unlikely to occur in any content.
std::string RandomBoundary();

}  // namespace frame
