/*
 * Checks that a GzipDecoder fed in pieces restores the text, reports broken data and keeps to the
 * output room given per call. Decode runs the feeding loop for the first two tests and records the
 * outcome. The last two call the decoder directly with highly compressed data to check output size
 * and memory.
 */
#include "frame/client/gzip_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/gzip.h"

namespace frame::client {
namespace {

struct Decoded {
  std::string out;
  std::optional<std::string> failure;
  bool ended = false;
  std::size_t largestStep = 0;
};

// Feeds `coded` in pieces of `step` bytes, taking at most `room` bytes out
// per call, as the client does.
Decoded Decode(const std::string& coded, std::size_t step, std::size_t room) {
  Decoded d;
  GzipDecoder decoder;
  for (std::size_t pos = 0; pos < coded.size() && !d.failure; pos += step) {
    std::string_view in = std::string_view(coded).substr(pos, step);
    // Each call moves `in` past the bytes it used; full room can stop it midway through a piece,
    // hence the repeat.
    while (!in.empty()) {
      const std::size_t before = d.out.size();
      const std::size_t had = in.size();
      d.failure = decoder.Decode(in, d.out, room);
      d.largestStep = std::max(d.largestStep, d.out.size() - before);
      // A call that neither takes input nor gives output would otherwise repeat for ever.
      if (d.failure || (in.size() == had && d.out.size() == before)) break;
    }
  }
  d.ended = decoder.Ended();
  return d;
}

TEST(GzipDecoderTest, DecodesInBoundedSteps) {
  std::string text;
  // This makes 208890 bytes, at least 51 calls at 4096 each.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string coded = testsupport::Gzip(text);
  for (std::size_t step : {std::size_t{1}, std::size_t{100}, coded.size()}) {
    SCOPED_TRACE(step);
    auto d = Decode(coded, step, 4096);
    ASSERT_FALSE(d.failure) << *d.failure;
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(d.out == text);
    EXPECT_LE(d.largestStep, 4096u);
  }
  // Bytes after the end are dropped.
  auto d = Decode(coded + "trailing", 64, 4096);
  ASSERT_FALSE(d.failure);
  EXPECT_TRUE(d.out == text);
}

TEST(GzipDecoderTest, BrokenDataFailsOrStaysUnended) {
  const std::string coded = testsupport::Gzip(std::string(10000, 'x'));
  struct Case {
    std::string name;
    std::string data;
    bool fails;  // else it merely never ends
  };
  std::string corrupt = coded;
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Gzip ends in four bytes of CRC-32 and four of length; the sixth byte from the end lies in the
  // CRC.
  std::string badCheck = coded;
  badCheck[badCheck.size() - 6] ^= 1;
  // Cutting ten bytes removes that trailer and two bytes before it: nothing read is wrong, but the
  // end never comes.
  const std::vector<Case> cases = {
      {"not gzip", "plain text, not compressed", true},
      {"corrupt middle", corrupt, true},
      {"wrong check sum", badCheck, true},
      {"truncated", coded.substr(0, coded.size() - 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.data, 7, 1024);
    EXPECT_EQ(d.failure.has_value(), c.fails);
    EXPECT_FALSE(d.ended);
  }
}

TEST(GzipDecoderTest, BombIsHeldToTheRoomGiven) {
  const std::string bomb = testsupport::GzipBomb(16);
  GzipDecoder decoder;
  std::string_view in(bomb);
  std::string out;
  ASSERT_FALSE(decoder.Decode(in, out, 1 << 20));
  EXPECT_EQ(out.size(), 1u << 20);
  EXPECT_FALSE(in.empty()) << "the whole bomb was taken for one megabyte";
}

// A body decoded up to its limit keeps no more memory than the limit: the
// last growth of a doubling string would otherwise take twice as much.
TEST(GzipDecoderTest, ABodyAtItsLimitHoldsNoMoreThanTheLimit) {
  const std::string bomb = testsupport::GzipBomb(16);
  // That is 3158073 bytes; a capacity doubled from 2 MiB would be 4194304 and break the last
  // check.
  constexpr std::size_t LIMIT = (3u << 20) + 12345;
  GzipDecoder decoder;
  std::string_view in(bomb);
  // Asking for one byte past the limit tells a body over it from one exactly at it. The loop
  // condition keeps the room at one or more, so the subtraction cannot wrap.
  std::string out;
  while (out.size() <= LIMIT && !in.empty()) ASSERT_FALSE(decoder.Decode(in, out, LIMIT + 1 - out.size()));
  EXPECT_EQ(out.size(), LIMIT + 1);
  EXPECT_LE(out.capacity(), LIMIT + 1);
}

}  // namespace
}  // namespace frame::client
