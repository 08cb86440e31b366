#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "tests/support.h"

namespace {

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

TEST(OpenAppend, OnlyTheFirstOfRunsStartedTogetherFindsTheLineTorn) {
  testing_support::TempDir dir;
  const std::string path = LogWith(dir, "a line cut sh");
  auto [first, err] = platform::OpenAppend(path);
  ASSERT_FALSE(err) << err.text;
  EXPECT_TRUE(first.ends_in_torn_line);
  ASSERT_TRUE(first.locked);
  // A second run meanwhile waits for the first to end the line, then finds it whole.
  auto second = std::async(std::launch::async, [&path] { return platform::OpenAppend(path); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(write(first.fd.get(), "\nits end\n", 9), 9);
  platform::UnlockFile(first.fd.get());
  auto [later, later_err] = second.get();
  ASSERT_FALSE(later_err) << later_err.text;
  EXPECT_FALSE(later.ends_in_torn_line);
  EXPECT_FALSE(later.locked);
}

TEST(OpenAppend, ALockNobodyLetsGoIsDoneWithout) {
  testing_support::TempDir dir;
  const std::string path = LogWith(dir, "a line cut sh");
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto [log, err] = platform::OpenAppend(path);
  close(holder);
  ASSERT_FALSE(err) << err.text;
  EXPECT_TRUE(log.ends_in_torn_line);
  EXPECT_FALSE(log.locked);
}

TEST(OpenAppend, TakesNoLockForAWholeOrEmptyLog) {
  for (const char* text : {"", "a whole line\n"}) {
    testing_support::TempDir dir;
    auto [log, err] = platform::OpenAppend(LogWith(dir, text));
    ASSERT_FALSE(err) << err.text;
    EXPECT_FALSE(log.ends_in_torn_line) << text;
    EXPECT_FALSE(log.locked) << text;
    // Another open description could take the lock at once.
    const int other = open((dir / "Ostrelle.log").c_str(), O_RDONLY);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << text;
    close(other);
  }
}

}  // namespace
