/*
 * Turns a Range header into clipped start/length pairs and lays out the text that frames them in a
 * multipart body. FileServer::answer parses first, then weighs TotalLength against the file size,
 * and only then merges, since merging would hide the overlaps that the sum reveals. A set that
 * still holds several ranges goes to MultipartRanges, which keeps no file bytes: it yields headers
 * and lengths while the caller sends the content between them.
 */
#include "frame/files/byte_ranges.h"
#include "frame/core/text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

namespace frame {
namespace {

// Digits only: no sign, no space, no overflow.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  // from_chars stops at the first non-digit, so the end check is what rejects "12x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size) {
  using R = Result<std::vector<ByteRange>>;
  if (header.empty()) return R::Success({});
  constexpr std::string_view UNIT = "bytes=";
  if (!header.starts_with(UNIT)) return R::Failure(std::string(INVALID_RANGE));
  std::string_view rest = header.substr(UNIT.size());

  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view range = Trim(rest.substr(0, comma));
    // Empty list members are skipped, so "bytes=0-1,,5-6" gives two ranges and "bytes=" alone
    // succeeds with none.
    if (!range.empty()) {
      auto dash = range.find('-');
      if (dash == std::string_view::npos) return R::Failure(std::string(INVALID_RANGE));
      std::string_view first = Trim(range.substr(0, dash));
      std::string_view last = Trim(range.substr(dash + 1));
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (!parseNumber(last, b)) return R::Failure(std::string(INVALID_RANGE));
        // With size 200, "-500" becomes the whole content, {0, 200}; the clamp also keeps size - b
        // from wrapping.
        if (b > size) b = size;
        if (b == 0) {
          noOverlap = true;
        } else {
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseNumber(first, a)) return R::Failure(std::string(INVALID_RANGE));
        if (last.empty()) {
          // An empty content has no last byte, and size - 1 would wrap; the range is then dropped
          // below because a >= size.
          b = size == 0 ? 0 : size - 1;
        } else if (!parseNumber(last, b) || b < a) {
          return R::Failure(std::string(INVALID_RANGE));
        }
        if (a >= size) {
          noOverlap = true;
        } else {
          // With size 200, "150-999" ends at 199 and is stored as {150, 50}.
          if (b >= size) b = size - 1;
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One usable range is enough for success; the dropped ones then go unreported.
  if (noOverlap && ranges.empty()) return R::Failure(std::string(RANGE_NO_OVERLAP));
  return R::Success(std::move(ranges));
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
  // The length must be at least 1, as ParseRange ensures, because the last position is inclusive.
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

std::uint64_t TotalLength(const std::vector<ByteRange>& ranges) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    // Compared by subtraction, since total + r.length could itself wrap.
    if (r.length > MAX - total) return MAX;
    total += r.length;
  }
  return total;
}

std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges) {
  if (ranges.size() < 2) return ranges;
  // Sorted by start, each run of touching ranges becomes one, placed at the
  // lowest position asked among its members.
  std::vector<std::size_t> order(ranges.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted instead of the ranges, so each keeps its asked position: {200,50}, {0,10},
  // {240,20} comes out as {200,60}, {0,10}.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ranges[a].start != ranges[b].start ? ranges[a].start < ranges[b].start : a < b;
  });
  struct Joined {
    std::size_t position;
    std::uint64_t start;
    std::uint64_t end;  // one past the last byte
  };
  std::vector<Joined> joined;
  for (std::size_t i : order) {
    const auto& r = ranges[i];
    // Ends are exclusive, so equality means adjacent: 0-99 and 100-199 join.
    if (!joined.empty() && r.start <= joined.back().end) {
      auto& j = joined.back();
      // A range lying inside the run must not shorten it, hence the max.
      j.end = std::max(j.end, r.start + r.length);
      j.position = std::min(j.position, i);
    } else {
      joined.push_back({i, r.start, r.start + r.length});
    }
  }
  std::sort(joined.begin(), joined.end(), [](const Joined& a, const Joined& b) { return a.position < b.position; });
  std::vector<ByteRange> out;
  out.reserve(joined.size());
  for (const auto& j : joined) out.push_back({j.start, j.end - j.start});
  return out;
}

MultipartRanges::MultipartRanges(std::vector<ByteRange> ranges, std::string partType, std::uint64_t size,
                                 std::string boundary)
    : ranges_(std::move(ranges)), partType_(std::move(partType)), size_(size), boundary_(std::move(boundary)) {}

std::string MultipartRanges::ContentType() const { return "multipart/byteranges; boundary=" + boundary_; }

std::string MultipartRanges::PartHeader(std::size_t i) const {
  // The line break before a later delimiter closes the preceding part's bytes; the first part has
  // none before it.
  std::string out = i == 0 ? "--" : "\r\n--";
  out += boundary_;
  out += "\r\nContent-Range: ";
  out += ContentRange(ranges_[i], size_);
  out += "\r\n";
  if (!partType_.empty()) out += "Content-Type: " + partType_ + "\r\n";
  out += "\r\n";
  return out;
}

std::string MultipartRanges::Closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

std::uint64_t MultipartRanges::BodyLength() const {
  // Measured from the very strings that get sent, so the announced length matches the body byte
  // for byte.
  std::uint64_t total = Closing().size();
  for (std::size_t i = 0; i < ranges_.size(); ++i) total += PartHeader(i).size() + ranges_[i].length;
  return total;
}

std::string RandomBoundary() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    auto v = rd();
    // Four hex digits from the low 16 bits of each draw, lowest first, make 32 characters in all.
    for (int k = 0; k < 4; ++k) out += HEX[(v >> (k * 4)) & 0xf];
  }
  return out;
}

}  // namespace frame
