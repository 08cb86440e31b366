#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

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

}  // namespace
