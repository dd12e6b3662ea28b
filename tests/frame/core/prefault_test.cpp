#include "frame/core/prefault.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

// Backing a buffer with memory must leave what it already holds alone,
// whatever part of it, aligned or not, is given.
TEST(PrefaultTest, ContentsStayAsTheyWere) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t size;
  };
  std::string buffer;
  buffer.reserve(3 * MIN_PREFAULT_BYTES);
  for (std::size_t i = 0; buffer.size() < 2 * MIN_PREFAULT_BYTES + 12345; ++i)
    buffer += static_cast<char>('a' + i * 7 % 26);
  const std::string before = buffer;
  for (const Case& c : {Case{"all of it", 0, buffer.capacity()}, Case{"unaligned inner part", 4097, MIN_PREFAULT_BYTES},
                        Case{"less than a page", 1, 4000}, Case{"nothing", 0, 0}}) {
    SCOPED_TRACE(c.name);
    PrefaultForWriting(buffer.data() + c.offset, c.size);
    EXPECT_TRUE(buffer == before) << "the buffer's contents changed";
  }
}

}  // namespace
}  // namespace frame
