/*
 * Checks FuzzInput row by row: each case gives the input bytes, a callable that takes values from
 * them and renders them as text, the text wanted, and how many bytes must remain. One loop builds
 * a fresh FuzzInput for every case, so no case depends on what another consumed.
 */
#include "fuzz_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fuzzcheck {
namespace {

// The split must stay libFuzzer's, or saved inputs no longer reach what
// they were saved for: each case takes values in a fixed order and shows
// them as text.
TEST(FuzzInputTest, SplitsAsLibFuzzerDoes) {
  using Take = std::function<std::string(FuzzInput&)>;
  auto n = [](auto v) { return std::to_string(v); };
  struct Case {
    std::string name;
    std::string bytes;
    Take take;
    std::string want;
    // Bytes that must stay unread. A split that returns the right value but takes one byte too
    // many would shift each later value, and only this count shows it.
    std::size_t left;
  };
  // For 10 to 20 the span is 10, so one byte is enough: 0xff is 255, 255 % 11 is 2, giving 12 with
  // two bytes left. A literal holding a zero byte needs its length passed, since std::string
  // otherwise stops there.
  const std::vector<Case> cases = {
      {"integral from the end, last byte most significant", "\x01\x02\x03\x04",
       [&](FuzzInput& in) { return n(in.ConsumeIntegral<std::uint16_t>()); }, n(0x0403), 2},
      {"a short input gives what bytes there are", "\x01\x02\x03",
       [&](FuzzInput& in) { return n(in.ConsumeIntegral<std::uint64_t>()); }, n(0x030201), 0},
      {"a range takes as many bytes as span it, the value modulo its size", "\x07\x01\xff",
       [&](FuzzInput& in) { return n(in.ConsumeIntegralInRange(10, 20)); }, n(10 + 255 % 11), 2},
      {"a range over 255 takes two bytes", "\x05\x01\x02",
       [&](FuzzInput& in) { return n(in.ConsumeIntegralInRange<std::size_t>(1, 4096)); }, n(1 + 0x0201 % 4096), 1},
      {"signed values count from the minimum", std::string("\xff\x00", 2),
       [&](FuzzInput& in) {
         // Named locals fix the order of the takes; the operands of + may be evaluated in either
         // order. The 0x00 at the end comes first and gives -128, then 0xff gives -128 + 255 =
         // 127.
         const int a = in.ConsumeIntegral<std::int8_t>();
         const int b = in.ConsumeIntegral<std::int8_t>();
         return n(a) + " " + n(b);
       },
       "-128 127", 0},
      {"no bytes left gives the minimum", "",
       [&](FuzzInput& in) { return n(in.ConsumeIntegralInRange<std::int64_t>(-5, 9)); }, "-5", 0},
      {"a range of one value takes nothing", "\x09", [&](FuzzInput& in) { return n(in.ConsumeIntegralInRange(7, 7)); },
       "7", 1},
      {"a bool is the low bit of one byte", "\x02\x03",
       [&](FuzzInput& in) {
         const bool a = in.ConsumeBool();
         const bool b = in.ConsumeBool();
         return n(a) + n(b);
       },
       "10", 0},
      {"a string is cut at its maximum", "abcd", [&](FuzzInput& in) { return in.ConsumeRandomLengthString(2); }, "ab",
       2},
      {"two backslashes give one; a backslash before anything else ends the string", "ab\\\\c\\dxy",
       [&](FuzzInput& in) { return in.ConsumeRandomLengthString(100); }, "ab\\c", 2},
      {"an escaped backslash counts once against the maximum", "\\\\\\\\x",
       [&](FuzzInput& in) { return in.ConsumeRandomLengthString(2); }, "\\\\", 1},
      {"a backslash at the very end is kept", "abc\\", [&](FuzzInput& in) { return in.ConsumeRandomLengthString(100); },
       "abc\\", 0},
      {"strings from the front, numbers from the back", std::string("he\\llo\x07", 7),
       [&](FuzzInput& in) {
         // The bool takes 0x07 off the back; the string then ends at the backslash, which also
         // swallows the first l, leaving "lo".
         const bool b = in.ConsumeBool();
         const std::string s = in.ConsumeRandomLengthString(100);
         return n(b) + "|" + s + "|" + in.ConsumeRemainingBytesAsString();
       },
       "1|he|lo", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FuzzInput keeps only a pointer into c.bytes, so the case must outlive it.
    FuzzInput in(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(c.take(in), c.want);
    EXPECT_EQ(in.RemainingBytes(), c.left);
  }
}

}  // namespace
}  // namespace fuzzcheck
