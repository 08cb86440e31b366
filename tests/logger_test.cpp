/*
 * Exercises the logger through real descriptors: it logs, ends the log with FinishBy, then
 * compares what arrived with exact text. Most tests read a regular file back; the Writes class
 * puts a packet socket in its place to count writes, and one test uses a FIFO to make output
 * stall. The logging calls take no log handle, so each test starts a log first and the active
 * destination is shared by the whole process. Output must be read after FinishBy, since before it
 * some lines may still be waiting.
 */
#include "monitoring/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "tests/log_fixture.h"
#include "tests/support.h"

namespace {

using testing_support::ReadFile;

// A stamp is 27 characters with its closing space: 10 for the date, one space, 15 for the time
// down to microseconds, one space. The test below cuts it off by that length, so the two must
// change together.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

struct LineCase {
  const char* name;
  std::function<void()> log;
  const char* want;  // the file's content after the time stamp
};

class MessageLine : public LogTest {};

TEST_F(MessageLine, HasStampTagTextAndOneLineFeed) {
  const LineCase cases[] = {
      {"plain error", [] { logger::LogErr("Too few parameters"); }, "ERR: Too few parameters\n"},
      {"plain info", [] { logger::LogInf("Program is stopped."); }, "INF: Program is stopped.\n"},
      {"ends in a line feed", [] { logger::LogInf("done\n"); }, "INF: done\n"},
      {"line feed inside", [] { logger::LogInf("first\nsecond"); }, "INF: first\nsecond\n"},
      {"percent in a value", [] { logger::LogInf("Params: %s", "<%s%n> <100%>"); },
       "INF: Params: <%s%n> <100%>\n"},
      {"numbers", [] { logger::LogInf("SocketTx: (Size=%d)", 174); },
       "INF: SocketTx: (Size=174)\n"},
  };
  // Raw() restarts the log on the same file, so the text grows from case to case. The offset of
  // the old end isolates what this case added.
  std::size_t start = 0;
  for (const auto& c : cases) {
    c.log();
    const std::string all = Raw();
    const std::string added = all.substr(start);
    start = all.size();
    // Checked first because substr(27) throws when the text is shorter than 27 characters.
    ASSERT_GE(added.size(), 27U) << c.name;
    EXPECT_TRUE(std::regex_match(added.substr(0, 27), kStamp)) << c.name << ": " << added;
    EXPECT_EQ(added.substr(27), c.want) << c.name;
  }
}

// The attribute makes the compiler check the arguments against the format: parameter 2 is the
// format and the variadic ones begin at 3. It has to sit on a declaration, hence the separate one.
std::string Line(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string Line(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // 5 March 2024, 09:07:02.000451 local time.
  std::string line =
      logger::FormatLine(platform::LocalTime{2024, 3, 5, 9, 7, 2, 451}, tag, format, args);
  va_end(args);
  return line;
}

// Fixed time fields make the whole line predictable, zero padding included: 451 microseconds must
// print as 000451. Width counts the sign, so %04d of -5 gives -005, and %5s of "ab" gets three
// spaces in front. The 100000-character value is tried both as a plain %s and beside %.3s, which
// takes the general path.
TEST(FormatLine, ExpandsPrintfConversionsExactly) {
  const std::string big(100000, 'p');
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Line("ERR", "Too few parameters"), "2024/03/05 09:07:02.000451 ERR: Too few parameters\n"},
      {Line("INF", "SocketTx: (Size=%d)", -174),
       "2024/03/05 09:07:02.000451 INF: SocketTx: (Size=-174)\n"},
      {Line("INF", "%s|%s|%%|%d", "a", "", 2147483647),
       "2024/03/05 09:07:02.000451 INF: a||%|2147483647\n"},
      // Conversions beyond %s and %d take the general path, from the start of the format.
      {Line("INF", "%s %04d %x %5s", "v", -5, 255, "ab"),
       "2024/03/05 09:07:02.000451 INF: v -005 ff    ab\n"},
      {Line("INF", "%s then %.3s", big.c_str(), "abcdef"),
       "2024/03/05 09:07:02.000451 INF: " + big + " then abc\n"},
      {Line("INF", "Params: %s", big.c_str()),
       "2024/03/05 09:07:02.000451 INF: Params: " + big + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(MessageLine, LongTextsAreWrittenWhole) {
  const std::string big(200000, 'x');
  logger::LogInf("Params: %s", big.c_str());
  EXPECT_EQ(Lines(), std::vector<std::string>{"INF: Params: " + big});
}

TEST_F(MessageLine, StampIsTheLocalTimeNow) {
  const auto before = std::chrono::system_clock::now();
  logger::LogInf("x");
  const std::string line = Raw();
  std::tm tm{};
  int micros = 0;
  // %d reads decimal even with leading zeros, so a field of 000451 becomes 451, already a count of
  // microseconds. All seven fields must convert before the time is rebuilt.
  ASSERT_EQ(std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
            7);
  // std::tm counts years from 1900 and months from 0; a negative tm_isdst lets mktime work out
  // whether daylight saving applies.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const auto stamped =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
  // Two seconds leave room for a slow machine, yet a stamp in UTC would still fail wherever local
  // time differs from it.
  EXPECT_LE(std::chrono::abs(stamped - before), std::chrono::seconds(2));
}

TEST_F(MessageLine, ConcurrentCallersNeverTearLinesOrSplitADump) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // 40 bytes make three dump rows of at most 16 bytes (16, 16 and 8), which is the 3 in the line
  // count below: 4 * 200 * (1 + 1 + 3) = 4000. The threads share this block by reference, so they
  // are joined before it goes out of scope.
  std::vector<std::uint8_t> block(40, 0x41);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &block] {
      for (int r = 0; r < kRounds; ++r) {
        logger::LogInf("thread %d line %d", t, r);
        logger::HexDumpInf(block, static_cast<std::int64_t>(block.size()), "dump %d", t);
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRounds * (1 + 1 + 3)));
  const auto dump = testing_support::ExpectedDump(std::string(40, 'A'));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("INF: ", 0), 0U) << "line " << i << ": " << lines[i];
    if (lines[i].rfind("INF: dump ", 0) == 0) {
      // Every thread dumps the same bytes, so one expected dump fits them all. A line from another
      // thread landing among the rows would break the match.
      for (std::size_t k = 0; k < dump.size(); ++k) ASSERT_EQ(lines[i + 1 + k], dump[k]);
      // Skips the rows just checked; the loop's own increment then moves past the header line.
      i += dump.size();
    }
  }
}

// Each write the logger makes, as one datagram of a socket pair that keeps their bounds.
class Writes {
 public:
  // The logger writes to fds_[0] and the test reads fds_[1]. A packet has to fit the send buffer
  // whole, so a large one is requested for the dump of many pages.
  Writes() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    const int big = 4 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    logger::StartLogOn(fds_[0]);
  }
  ~Writes() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // A copy would close the same two descriptors a second time.
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;
  // Ends the log first, so that the packets are all queued before the loop drains them.
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. The buffer is
  // larger than the requested send buffer, because recv would silently cut a packet longer than
  // it.
  std::vector<std::string> Taken() const {
    logger::FinishBy(std::chrono::steady_clock::now() + testing_support::kIoDeadline);
    std::vector<std::string> writes;
    std::string buf(8 << 20, '\0');
    ssize_t n = 0;
    while ((n = recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      writes.push_back(buf.substr(0, static_cast<std::size_t>(n)));
    }
    return writes;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LogWrites, TheSocketTxLineAndItsDumpAreOneWrite) {
  // Another run's line can land between two writes: the concurrency tests see that only when
  // one does, so the writes themselves are counted here.
  const struct {
    const char* name;
    std::size_t head;
    std::size_t tail;
  } cases[] = {{"a record alone", 174, 0},
               {"with trailing data", 174, 3},
               {"a dump of many pages", 174, 8192}};
  for (const auto& c : cases) {
    const Writes writes;
    const std::vector<std::uint8_t> head(c.head, 0x41);
    const std::vector<std::uint8_t> tail(c.tail, 0x42);
    logger::HexDumpInf(head, tail, "SocketTx: (Size=%d)", static_cast<int>(c.head + c.tail));
    const auto taken = writes.Taken();
    ASSERT_EQ(taken.size(), 1U) << c.name;
    const auto lines = testing_support::LogLines(taken[0]);
    // One header line plus the rows, rounded up: 174 bytes give 1 + 11 lines, 177 give 1 + 12, and
    // 8366 give 1 + 523. Head and tail therefore share one run of rows, with no fresh row where
    // the tail starts.
    ASSERT_EQ(lines.size(), 1 + (c.head + c.tail + 15) / 16) << c.name;
    EXPECT_EQ(lines[0], "INF: SocketTx: (Size=" + std::to_string(c.head + c.tail) + ")");
  }
}

// Whether the FIFO read through `reader` holds `bytes` at least, within the I/O deadline.
bool AwaitHeld(int reader, int bytes) {
  const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  int held = 0;
  while ((ioctl(reader, FIONREAD, &held) != 0 || held < bytes) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held >= bytes;
}

// Reads the FIFO until its writers are gone, within the I/O deadline.
std::string ReadToEnd(int reader) {
  std::string got;
  char buf[1 << 16];
  const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return got;
}

// A FIFO log that nobody reads while the run lasts, then somebody does: until the run's end a
// line that cannot go out waits, however long; at the end what is left is dropped and counted,
// and a line cut short is ended before the next run's first line, or a later one of its own.
TEST(TheRunsEnd, BeforeItALineWaitsAndAtItTheRestIsDroppedAndACutLineEnded) {
  const std::string long_line = std::string(200 << 10, 'x');  // past what a FIFO holds
  for (const bool reader_comes : {true, false}) {
    const char* name = reader_comes ? "a reader before the end" : "none before it";
    testing_support::TempDir dir;
    const std::string path = dir / "Ostrelle.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened before the log so that the writer finds a reader at the other end; with O_NONBLOCK
    // this open does not wait for a writer.
    const platform::Fd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    auto [log, err] = logger::StartLog(path);
    ASSERT_FALSE(err) << err.text;
    // The count carries over from earlier runs in this process, so the test compares differences.
    const std::size_t dropped_before = logger::DroppedLines();
    logger::LogInf("a");
    logger::LogInf("%s", long_line.c_str());
    logger::LogErr("c");
    // The FIFO full, the log waits on: a reader that comes now still gets every line.
    ASSERT_TRUE(AwaitHeld(reader.get(), 60 << 10)) << name;
    std::string got;
    std::thread read_all;
    if (reader_comes) read_all = std::thread([&] { got = ReadToEnd(reader.get()); });
    // With no reader the deadline is already now, so FinishBy gets no time to wait for room in the
    // FIFO.
    const auto end = std::chrono::steady_clock::now() +
                     (reader_comes ? testing_support::kIoDeadline : std::chrono::seconds(0));
    logger::FinishBy(end);
    const std::size_t dropped = logger::DroppedLines() - dropped_before;
    // The next run's line, once the FIFO is read.
    if (!reader_comes) {
      // The FIFO is still full from the first run, so reading has to start for the next run's line
      // to get through.
      read_all = std::thread([&] { got = ReadToEnd(reader.get()); });
      auto [next, next_err] = logger::StartLog(path);
      ASSERT_FALSE(next_err) << next_err.text;
      logger::LogInf("next run");
      logger::FinishBy(std::chrono::steady_clock::now() + testing_support::kIoDeadline);
      next.Close();
    }
    // The reading thread sees the end of the FIFO once the last writer closes, so this comes
    // before the join; got may be read only after it.
    log.Close();
    read_all.join();
    const auto lines = testing_support::LogLines(got);
    if (reader_comes) {
      EXPECT_EQ(dropped, 0U) << name;
      EXPECT_EQ(lines, (std::vector<std::string>{"INF: a", "INF: " + long_line, "ERR: c"})) << name;
      continue;
    }
    // "c" dropped; the long line, cut where the FIFO was full, not counted: it shows, ended.
    EXPECT_EQ(dropped, 1U) << name;
    ASSERT_EQ(lines.size(), 3U) << name << ": " << got.substr(0, 80);
    EXPECT_EQ(lines[0], "INF: a") << name;
    // The 5 is the length of "INF: ". What follows must be nothing but x and shorter than the full
    // text, which shows a cut line with no other line's text run into it.
    EXPECT_TRUE(lines[1].starts_with("INF: xxx") && lines[1].size() < 5 + long_line.size() &&
                lines[1].find_first_not_of('x', 5) == std::string::npos)
        << name << ": " << lines[1].substr(0, 40);
    EXPECT_EQ(lines[2], "INF: next run") << name;
  }
}

TEST(StartLog, AppendsToWhatIsThere) {
  testing_support::TempDir dir;
  const std::string path = dir / "Ostrelle.log";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("an earlier run\n", f);
    std::fclose(f);
  }
  // The file was closed above, so its text is on disk before the log opens it. That text has no
  // time stamp, which LogLines shows as BAD STAMP.
  auto [fd, err] = logger::StartLog(path);
  ASSERT_FALSE(err);
  logger::LogInf("next run");
  logger::FinishBy(std::chrono::steady_clock::now() + testing_support::kIoDeadline);
  fd.Close();
  const auto lines = testing_support::LogLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "BAD STAMP: an earlier run");
  EXPECT_EQ(lines[1], "INF: next run");
}

TEST(StartLog, FailureIsPrintedAndTurnsLoggingOff) {
  testing_support::TempDir dir;
  const std::string good = dir / "Ostrelle.log";
  // A working log comes first and its descriptor stays open through the failed start. The empty
  // file at the end thus shows that a failure also stops output to the earlier log.
  auto [fd, err] = logger::StartLog(good);
  ASSERT_FALSE(err);

  const std::string bad = dir / "missing/Ostrelle.log";
  testing::internal::CaptureStdout();
  auto [bad_fd, bad_err] = logger::StartLog(bad);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bad_fd.valid());
  EXPECT_EQ(bad_err.text, "open " + bad + ": No such file or directory");
  EXPECT_EQ(out, bad_err.text + "\n");

  logger::LogErr("must go nowhere");
  std::vector<std::uint8_t> block(3, 0);
  logger::HexDumpInf(block, 3, "nor this");
  // Gives a line that was wrongly accepted the time to reach the file before it is checked for
  // being empty.
  logger::FinishBy(std::chrono::steady_clock::now() + testing_support::kIoDeadline);
  fd.Close();
  EXPECT_EQ(ReadFile(good), "");
  EXPECT_FALSE(testing_support::FileExists(bad));
}

}  // namespace
