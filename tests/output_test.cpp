// What the receiver counts for a text it holds, and its output into a descriptor that takes
// only part of what is queued.
#include "receiver/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The round's Kick writes what an idle writer holds itself, as far as the pipe takes it, and
// the writer the rest: every byte once, in order, each text's token once it is written.
TEST(OutputQueue, WhatAPipeTakesAtOnceAndWhatItTakesLaterLandInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string expected;
  std::vector<std::uint64_t> tokens;
  {
    receiver::OutputQueue output(fds[1]);
    // A round the pipe takes whole; one it takes part of (6,500 bytes into one page); one past
    // what is tried at once; and a round after the reader came.
    const std::vector<std::vector<std::size_t>> rounds = {
        {100, 200}, {3000, 3000, 500}, {70000}, {10}};
    std::uint64_t token = 0;
    std::string got;
    const auto read_until = [&](std::size_t size) {
      while (got.size() < size) {
        pollfd in{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&in, 1, 10000), 1) << "the output stopped at " << got.size();
        char buf[8192];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
      }
    };
    for (const auto& sizes : rounds) {
      for (const std::size_t size : sizes) {
        std::string text(size, static_cast<char>('a' + token % 26));
        text.back() = '\n';
        expected += text;
        output.Push(std::move(text), ++token);
      }
      output.Kick();
      read_until(expected.size());
    }
    EXPECT_EQ(got, expected);
    // The writer counts a write once it returns, which may be after the reader has it.
    for (int i = 0; i < 10000 && output.Pending() > 0; ++i) usleep(1000);
    EXPECT_EQ(output.Pending(), 0U);
    EXPECT_EQ(output.Written(), expected.size());
    EXPECT_EQ(output.Held(), 0U);
    tokens = output.TakeWritten();
  }
  std::vector<std::uint64_t> in_order(tokens.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i + 1;
  EXPECT_EQ(tokens, in_order);
  EXPECT_EQ(tokens.size(), 7U);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
