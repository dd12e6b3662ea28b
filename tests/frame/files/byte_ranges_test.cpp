/*
 * Tests the byte range arithmetic behind partial answers. ParseRange turns a Range header and a
 * content size into start and length pairs or an error text, MergeRanges joins those that touch,
 * and TotalLength adds them up. MultipartRanges then frames them as a multipart body whose length
 * is known before it is assembled. Ranges are held as start and length, while the header texts
 * name the first and last byte, so bytes=0-99 becomes {0, 100}.
 */
#include "frame/files/byte_ranges.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using frame::ByteRange;

struct RangeCase {
  const char* name;
  std::string header;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  std::string error;                                            // empty when it parses
};

class ParseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const auto& c = GetParam();
  auto r = frame::ParseRange(c.header, c.size);
  // A row with an error text checks only that text, and its ranges are not looked at. NoHeader
  // expects neither: an empty header parses to no ranges.
  if (!c.error.empty()) {
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(*r.error, c.error);
    return;
  }
  ASSERT_TRUE(r.Ok()) << *r.error;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& b : r.value) got.emplace_back(b.start, b.length);
  EXPECT_EQ(got, c.ranges);
}

const std::string INVALID(frame::INVALID_RANGE);
const std::string NO_OVERLAP(frame::RANGE_NO_OVERLAP);

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    testing::Values(RangeCase{"NoHeader", "", 1000, {}, ""}, RangeCase{"First100", "bytes=0-99", 1000, {{0, 100}}, ""},
                    RangeCase{"OpenEnd", "bytes=990-", 1000, {{990, 10}}, ""},
                    RangeCase{"Suffix", "bytes=-10", 1000, {{990, 10}}, ""},
                    RangeCase{"SuffixLongerThanFile", "bytes=-5000", 1000, {{0, 1000}}, ""},
                    RangeCase{"EndClipped", "bytes=995-2000", 1000, {{995, 5}}, ""},
                    RangeCase{"SeveralWithSpaces", "bytes= 0-9 , 20-29,", 1000, {{0, 10}, {20, 10}}, ""},
                    RangeCase{"PastEndDroppedWhenOthersOverlap", "bytes=5000-6000,0-0", 1000, {{0, 1}}, ""},
                    RangeCase{"AllPastEnd", "bytes=1000-2000", 1000, {}, NO_OVERLAP},
                    RangeCase{"EmptySuffix", "bytes=-0", 1000, {}, NO_OVERLAP},
                    RangeCase{"AnythingOnEmptyFile", "bytes=0-10", 0, {}, NO_OVERLAP},
                    RangeCase{"OtherUnit", "items=0-1", 1000, {}, INVALID},
                    RangeCase{"NoDash", "bytes=5", 1000, {}, INVALID},
                    RangeCase{"EndBeforeStart", "bytes=10-5", 1000, {}, INVALID},
                    RangeCase{"Letters", "bytes=a-b", 1000, {}, INVALID},
                    RangeCase{"Signed", "bytes=+1-5", 1000, {}, INVALID},
                    RangeCase{"DoubleSuffix", "bytes=--5", 1000, {}, INVALID},
                    RangeCase{"Overflow", "bytes=0-99999999999999999999999", 1000, {}, INVALID},
                    RangeCase{"BadMemberSpoilsAll", "bytes=0-9,x", 1000, {}, INVALID}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ContentRange, NamesFirstLastAndSize) {
  EXPECT_EQ(frame::ContentRange(ByteRange{0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(frame::ContentRange(ByteRange{999, 1}, 1000), "bytes 999-999/1000");
}

// Three whole-content ranges of the largest file would wrap a 64-bit sum
// to less than the size and pass the overlap check.
TEST(TotalLength, DoesNotWrap) {
  // With SIZE = 2^63 - 1, three times SIZE is 2^64 + 2^63 - 3, which wraps to 2^63 - 3, just below
  // SIZE. The sum has to stop at the 64-bit maximum instead.
  constexpr std::uint64_t SIZE = std::numeric_limits<std::int64_t>::max();
  auto parsed = frame::ParseRange("bytes=0-,0-,0-", SIZE);
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(frame::TotalLength(parsed.value), std::numeric_limits<std::uint64_t>::max());
  // Overlap is counted twice here: the ranges cover 15 bytes, but the total is the 20 that were
  // asked for.
  EXPECT_EQ(frame::TotalLength({{0, 10}, {5, 10}}), 20u);
}

TEST(MergeRanges, JoinsOverlappingAndAdjacentRangesKeepingOrder) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // start, length
  constexpr std::uint64_t HUGE_SIZE = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Spans in;
    Spans want;
  };
  // In the bridging row, 20-29 and 30-34 already form 20-34. The last range, 8-21, then touches
  // both that and 0-9, so everything becomes 0-34, which is 35 bytes. Joining only with the
  // nearest neighbour would leave two ranges. Ranges that do not touch keep the order of the
  // request and are not sorted.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {{5, 10}}, {{5, 10}}},
      {"apart, in the order asked", {{50, 10}, {0, 10}, {20, 5}}, {{50, 10}, {0, 10}, {20, 5}}},
      {"the same range twice", {{0, 4}, {0, 4}}, {{0, 4}}},
      {"overlapping", {{0, 10}, {5, 10}}, {{0, 15}}},
      {"adjacent", {{0, 10}, {10, 10}}, {{0, 20}}},
      {"one byte apart stay apart", {{0, 10}, {11, 10}}, {{0, 10}, {11, 10}}},
      {"contained", {{0, 100}, {10, 5}}, {{0, 100}}},
      {"joined at the first member's place", {{100, 10}, {50, 10}, {0, 10}, {105, 10}}, {{100, 15}, {50, 10}, {0, 10}}},
      {"a later range bridges two", {{0, 10}, {20, 10}, {30, 5}, {8, 14}}, {{0, 35}}},
      {"asked backwards, touching", {{20, 10}, {10, 10}, {0, 10}}, {{0, 30}}},
      {"whole largest content three times", {{0, HUGE_SIZE}, {0, HUGE_SIZE}, {0, HUGE_SIZE}}, {{0, HUGE_SIZE}}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> in;
    for (auto [start, length] : c.in) in.push_back({start, length});
    Spans got;
    for (const auto& r : frame::MergeRanges(in)) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The announced length must equal what is produced, part headers included,
// or the answer's Content-Length would lie.
TEST(MultipartRanges, LengthMatchesAssembledBody) {
  const std::string content = "0123456789abcdefghij";
  for (std::string type : {"text/plain; charset=utf-8", ""}) {
    // The last range is the final byte of the 20, so an end that is off by one would show. The
    // fixed boundary makes the body predictable.
    frame::MultipartRanges mp({{0, 3}, {10, 5}, {19, 1}}, type, content.size(), "BOUNDARY");
    std::string body;
    for (std::size_t i = 0; i < mp.Ranges().size(); ++i)
      body += mp.PartHeader(i) + content.substr(mp.Ranges()[i].start, mp.Ranges()[i].length);
    body += mp.Closing();
    EXPECT_EQ(mp.BodyLength(), body.size());
    EXPECT_EQ(mp.ContentType(), "multipart/byteranges; boundary=BOUNDARY");
    // The CRLF after "012" comes from the second part's header, since the loop adds nothing
    // between content and header. With an empty type the Content-Type line is left out altogether,
    // and the announced length must shrink with it.
    std::string expected = "--BOUNDARY\r\nContent-Range: bytes 0-2/20\r\n" +
                           (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") + "\r\n012\r\n--BOUNDARY";
    EXPECT_EQ(body.substr(0, expected.size()), expected);
    EXPECT_TRUE(body.ends_with("\r\n--BOUNDARY--\r\n"));
  }
}

TEST(RandomBoundary, FreshTokenEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto b = frame::RandomBoundary();
    // Letters and digits need no quoting in the Content-Type parameter, and the length keeps a
    // chance match inside the content unlikely.
    EXPECT_GE(b.size(), 16u);
    for (char c : b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << b;
    seen.insert(b);
  }
  // A repeated token would collapse in the set and leave fewer than 20.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
