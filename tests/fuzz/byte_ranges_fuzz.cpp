// Range headers against a content size, the ranges merged, and the
// multipart/byteranges body built from them: every range lies inside the
// content, the totals do not wrap, merging covers exactly the bytes asked,
// and the announced body length is the length of the body sent.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame/files/byte_ranges.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

namespace {

// Largest size a file can have (off_t).
constexpr std::uint64_t MAX_SIZE = std::numeric_limits<std::int64_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  std::uint64_t contentSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 3000)
                                               : in.ConsumeIntegralInRange<std::uint64_t>(0, MAX_SIZE);
  std::string partType = in.ConsumeBool() ? "text/plain; charset=utf-8" : "";
  std::string header = in.ConsumeRemainingBytesAsString();

  auto parsed = frame::ParseRange(header, contentSize);
  if (!parsed.Ok()) {
    Expect(*parsed.error == frame::INVALID_RANGE || *parsed.error == frame::RANGE_NO_OVERLAP, "known error text",
           *parsed.error);
    Expect(!header.empty(), "an empty header is no error");
    return 0;
  }
  const auto& ranges = parsed.value;
  if (header.empty()) Expect(ranges.empty(), "an empty header gives no ranges");
  unsigned __int128 sum = 0;
  for (const auto& r : ranges) {
    Expect(r.length > 0, "no empty range", header);
    Expect(r.start < contentSize && r.length <= contentSize - r.start, "a range lies inside the content", header);
    sum += r.length;
  }
  // Callers compare the total with the size to refuse overlapping ranges
  // that would multiply the content; a wrapped total would slip past.
  std::uint64_t total = frame::TotalLength(ranges);
  Expect(sum <= std::numeric_limits<std::uint64_t>::max() ? total == sum : total > contentSize,
         "TotalLength is the sum, or more than the content when the sum does not fit", header);

  // Merged, the set covers the same bytes, each once, in at most as many
  // ranges; a joined range stands where its first member stood.
  auto merged = frame::MergeRanges(ranges);
  Expect(merged.size() <= ranges.size() && merged.empty() == ranges.empty(), "merging never adds ranges", header);
  Expect(frame::TotalLength(merged) <= contentSize, "merged ranges never exceed the content", header);
  std::vector<std::size_t> firstMember(merged.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    std::size_t holders = 0;
    for (std::size_t k = 0; k < merged.size(); ++k) {
      const auto& m = merged[k];
      if (r.start >= m.start && r.start - m.start + r.length <= m.length) {
        ++holders;
        firstMember[k] = std::min(firstMember[k], i);
      }
    }
    Expect(holders == 1, "each range lies inside exactly one merged range", header);
  }
  for (std::size_t k = 0; k < merged.size(); ++k) {
    const auto& m = merged[k];
    Expect(m.length > 0 && m.start < contentSize && m.length <= contentSize - m.start,
           "a merged range lies inside the content", header);
    bool starts = false, ends = false;
    for (const auto& r : ranges) {
      starts = starts || r.start == m.start;
      ends = ends || r.start + r.length == m.start + m.length;
    }
    Expect(starts && ends, "a merged range begins and ends where asked ranges do", header);
    Expect(k == 0 || firstMember[k - 1] < firstMember[k], "merged ranges keep the order asked", header);
    for (std::size_t j = 0; j < k; ++j) {
      const auto& o = merged[j];
      Expect(o.start + o.length < m.start || m.start + m.length < o.start, "merged ranges neither overlap nor touch",
             header);
    }
  }
  // Every byte asked is covered (the holders above), and no byte between
  // merged ranges was asked: for a small content, compare byte by byte.
  if (contentSize <= 3000) {
    std::vector<bool> asked(contentSize), sent(contentSize);
    for (const auto& r : ranges)
      for (auto b = r.start; b < r.start + r.length; ++b) asked[b] = true;
    for (const auto& m : merged)
      for (auto b = m.start; b < m.start + m.length; ++b) sent[b] = true;
    Expect(asked == sent, "merging covers exactly the bytes asked", header);
  }
  if (merged.size() < 2) return 0;

  // Several merged ranges go out as a multipart body; for a small content,
  // build it and read it back as a client would.
  if (contentSize > 3000) return 0;
  std::string content;
  for (std::uint64_t i = 0; i < contentSize; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const std::string boundary = "0123456789abcdef";
  frame::MultipartRanges multipart(merged, partType, contentSize, boundary);
  std::string body;
  for (std::size_t i = 0; i < merged.size(); ++i)
    body += multipart.PartHeader(i) + content.substr(merged[i].start, merged[i].length);
  body += multipart.Closing();
  Expect(multipart.BodyLength() == body.size(), "BodyLength is the length of the body sent", header);
  Expect(multipart.ContentType() == "multipart/byteranges; boundary=" + boundary, "the type names the boundary");

  std::string_view rest = body;
  for (const auto& r : merged) {
    std::string open = (&r == &merged.front() ? "--" : "\r\n--") + boundary + "\r\n";
    Expect(rest.starts_with(open), "a part opens with the delimiter", body);
    rest.remove_prefix(open.size());
    auto blank = rest.find("\r\n\r\n");
    Expect(blank != std::string_view::npos, "a part's header ends in an empty line", body);
    std::string_view head = rest.substr(0, blank + 2);
    std::string range = "Content-Range: bytes " + std::to_string(r.start) + "-" +
                        std::to_string(r.start + r.length - 1) + "/" + std::to_string(contentSize) + "\r\n";
    Expect(head.starts_with(range), "a part names its range first", head);
    Expect(partType.empty() ? head == range : head == range + "Content-Type: " + partType + "\r\n",
           "then the content's type, when it has one", head);
    rest.remove_prefix(blank + 4);
    Expect(rest.substr(0, r.length) == std::string_view(content).substr(r.start, r.length), "the part's bytes", body);
    rest.remove_prefix(r.length);
  }
  Expect(rest == "\r\n--" + boundary + "--\r\n", "the body closes with the final delimiter", rest);
  return 0;
}
