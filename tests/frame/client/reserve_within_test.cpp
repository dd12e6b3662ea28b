#include "frame/client/reserve_within.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace frame::client {
namespace {

TEST(ReserveWithinTest, GrowsByDoublingUpToTheMostAndToTheMostPastAMegabyte) {
  struct Case {
    std::size_t capacity, needed, most, want;
  };
  const std::vector<Case> cases = {
      {1000, 1001, 1u << 20, 2000},                      // doubles
      {1000, 5000, 1u << 20, 5000},                      // a larger need wins over doubling
      {1000, 1001, 1500, 1500},                          // doubling stops at the most
      {1000, 1600, 1500, 1600},                          // a need beyond the most is still met
      {1000, 900, 1500, 1000},                           // room enough: nothing changes
      {1u << 20, (1u << 20) + 1, 64u << 20, 64u << 20},  // past a megabyte: the whole bound
      {1u << 20, (1u << 20) + 1, SIZE_MAX, 2u << 20},    // no bound: doubling goes on
  };
  for (const auto& c : cases) {
    std::string s;
    s.reserve(c.capacity);
    const std::size_t before = s.capacity();
    ReserveWithin(s, c.needed, c.most);
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.needed) + " " + std::to_string(c.most));
    // reserve may round up a little; never to the next doubling.
    EXPECT_GE(s.capacity(), std::max(c.want, before));
    EXPECT_LT(s.capacity(), std::max(c.want, before) + 64);
  }
}

}  // namespace
}  // namespace frame::client
