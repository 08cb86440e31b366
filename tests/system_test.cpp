#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/logger/log_file.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;

// The microseconds past the second of `t`, and that second as seconds since the epoch in UTC.
struct Instant {
  std::time_t second;
  long microsecond;
};

Instant FromClock(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return {static_cast<std::time_t>(us.count() / 1000000), static_cast<long>(us.count() % 1000000)};
}

Instant FromLocalTime(const platform::LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return {timegm(&tm), t.microsecond};
}

TEST(Now, IsTheClockToTheMicrosecond) {
  setenv("TZ", "UTC0", 1);
  tzset();
  int checked = 0;
  for (int attempt = 0; attempt < 100 && checked < 20; ++attempt) {
    const Instant before = FromClock(std::chrono::system_clock::now());
    const Instant now = FromLocalTime(platform::Now());
    const Instant after = FromClock(std::chrono::system_clock::now());
    if (before.second != after.second) continue;  // a second boundary in between: try again
    ++checked;
    EXPECT_EQ(now.second, before.second);
    EXPECT_GE(now.microsecond, before.microsecond);
    EXPECT_LE(now.microsecond, after.microsecond);
  }
  EXPECT_EQ(checked, 20);
}

// A log holding `text` and nothing else.
std::string LogWith(const testing_support::TempDir& dir, const std::string& text) {
  const std::string path = dir / "Ostrelle.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(OpenAppend, KeepsAReaderForATornLogAndTakesNoLock) {
  const struct {
    const char* text;
    bool torn;
  } cases[] = {{"", false}, {"a whole line\n", false}, {"a line cut sh", true}};
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto [log, err] = logger::OpenAppend(LogWith(dir, c.text));
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(log.kind, logger::AppendFile::Kind::kRegular);
    EXPECT_EQ(log.reader.valid(), c.torn) << c.text;
    // The lock is taken only around the first line's write: another run could take it now.
    const int other = open((dir / "Ostrelle.log").c_str(), O_RDONLY);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << c.text;
    close(other);
  }
}

TEST(OpenAppend, TellsAFifoFromOtherFiles) {
  testing_support::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  auto [pipe, err] = logger::OpenAppend(fifo);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(pipe.kind, logger::AppendFile::Kind::kPipe);
  close(reader);
  auto [null, null_err] = logger::OpenAppend("/dev/null");
  ASSERT_FALSE(null_err) << null_err.text;
  EXPECT_EQ(null.kind, logger::AppendFile::Kind::kOther);
}

TEST(LockUntil, WaitsForAHolderThatLetsGoAndGivesUpOnOneThatDoesNot) {
  testing_support::TempDir dir;
  const std::string path = LogWith(dir, "");
  const platform::Fd holder(open(path.c_str(), O_RDONLY));
  const platform::Fd waiter(open(path.c_str(), O_WRONLY));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  // Never let go: given up once the deadline has passed, or at once when it has already.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger::LockUntil(waiter.get(), logger::Deadline(now + 50ms)));
  EXPECT_FALSE(logger::LockUntil(waiter.get(), logger::Deadline(now)));
  // Let go while it waits, or before: taken.
  auto taken = std::async(std::launch::async, [&waiter] {
    return logger::LockUntil(waiter.get(), logger::Deadline(std::chrono::steady_clock::now() +
                                                            testing_support::kIoDeadline));
  });
  logger::UnlockFile(holder.get());
  EXPECT_TRUE(taken.get());
}

TEST(NextWholeLines, EndsAtTheLastLineFeedWithinTheLimit) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    Pieces pieces;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {{}, 10, 0},
      {{"abc\n"}, 10, 4},                // all fits
      {{"ab", "c\nde"}, 10, 6},          // all fits, not ending in a line feed
      {{"ab\ncd\nef\n"}, 7, 6},          // the last line feed within 7
      {{"ab\n", "cd\n", "ef\n"}, 7, 6},  // the same across pieces
      {{"ab\ncd\n"}, 6, 6},              // exactly the limit
      {{"abcdefgh\n"}, 4, 4},            // a line longer than the limit is cut at it
      {{"ab", "", "cd\n", "e"}, 6, 6},   // all fits, empty pieces and all
      {{"ab", "", "cd\n", "ef"}, 5, 5},  // one line feed, at the end of the fifth byte
      {{"a\nbc", "defg"}, 5, 2},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto p : c.pieces) text.append(p);
    EXPECT_EQ(logger::NextWholeLines(c.pieces, c.limit), c.want) << text << " / " << c.limit;
  }
}

// A pipe whose reader never reads, with `room` bytes left in it.
struct FullPipe {
  int fds[2] = {-1, -1};
  explicit FullPipe(std::size_t room) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    // Then room is made; the writing end stays non-blocking, as the log's is.
    std::string drain(room, '\0');
    EXPECT_EQ(read(fds[0], drain.data(), drain.size()), static_cast<ssize_t>(room));
  }
  ~FullPipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(WriteUntil, LeavesWhatAStalledReaderDoesNotTakeInWholeLines) {
  // Lines of 80 bytes into a pipe with room for one page: whole lines only, and no wait past
  // the deadline while the reader sleeps; a standard stream, which blocks, as it takes them.
  const std::string line = std::string(79, 'l') + "\n";
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += line;
  const std::string_view pieces[] = {lines};
  const struct {
    const char* name;
    std::function<logger::BoundedWrite(int)> write;
    std::size_t want;
  } cases[] = {
      {"in whole lines, by a deadline",
       [&](int fd) {
         return logger::WriteUntil(fd, pieces, true,
                                   logger::Deadline(std::chrono::steady_clock::now() + 20ms));
       },
       4080},  // 51 lines, the most a page holds whole
      {"a deadline passed already",
       [&](int fd) {
         return logger::WriteUntil(fd, pieces, false,
                                   logger::Deadline(std::chrono::steady_clock::now()));
       },
       4096},  // not in lines: as much as there was room for
      {"blocking, within a bound",
       [&](int fd) {
         fcntl(fd, F_SETFL, 0);
         return logger::WriteWithin(fd, pieces, 20ms);
       },
       4096},
  };
  for (const auto& c : cases) {
    FullPipe full(4096);
    const auto result = c.write(full.fds[1]);
    EXPECT_TRUE(result.stalled) << c.name;
    EXPECT_FALSE(result.err) << c.name;
    EXPECT_EQ(result.written, c.want) << c.name;
  }
  // A reader that reads: all of it, however long it takes.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    fcntl(fds[0], F_SETFL, 0);
    char buf[1000];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  const auto result = logger::WriteUntil(
      fds[1], pieces, true,
      logger::Deadline(std::chrono::steady_clock::now() + testing_support::kIoDeadline));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_FALSE(result.stalled);
  EXPECT_EQ(result.written, lines.size());
  EXPECT_EQ(got, lines);
}

}  // namespace
