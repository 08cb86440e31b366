// What the receiver counts for a text it holds: what the allocator really takes for it.
#include "receiver/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AllocatedSize, CountsWhatTheAllocatorTakes) {
  // A 64-bit string: capacity, terminator and two words of header, rounded to 16 bytes, or to
  // pages for a block of 64 KiB or more, which has a mapping of its own.
  const struct {
    std::size_t capacity;
    std::size_t counted;
  } cases[] = {
      {15, 0},         // kept inside the string
      {30, 48},        // 30 + 1 + 16 = 47, rounded up
      {100, 128},      // 117
      {65519, 65536},  // 65536 exactly: a mapping, already whole pages
      {65520, 69632},  // one byte past: another page
      {1 << 20, (1 << 20) + 4096},
  };
  if (sizeof(std::size_t) != 8) GTEST_SKIP() << "the figures are a 64-bit machine's";
  for (const auto& c : cases) {
    std::string text;
    text.reserve(c.capacity);
    ASSERT_EQ(text.capacity(), c.capacity);
    EXPECT_EQ(receiver::AllocatedSize(text), c.counted) << c.capacity;
  }
}

}  // namespace
