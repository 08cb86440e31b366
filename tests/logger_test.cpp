/*
 * Checks what the logger writes, at three levels: the text of a formatted line, the content of a
 * log file, and the single writes that carry it. The file tests start a log, call the logging
 * functions and read the file back, with the time stamp checked or stripped. Where a file cannot
 * show the difference, a socket pair counts the writes and a FIFO without an active reader makes
 * them stall. The logging functions take no log argument: they write to whatever the latest
 * StartLog or StartLogOn set up, so each test sets its own target first.
 */
#include "monitoring/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

// Always 27 characters with the closing space: 11 for the date and its space, 16 for the time and
// its space. The tests cut lines at that column.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

struct LineCase {
  const char* name;
  std::function<void()> log;
  const char* want;  // the file's content after the time stamp
};

class MessageLine : public LogTest {};

TEST_F(MessageLine, HasStampTagTextAndOneLineFeed) {
  // A line feed at the end of the text is not doubled, one inside it is kept without a second
  // stamp, and percent signs that arrive in an argument are printed, not expanded.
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
  // The cases share one log, so each compares just what was added past the previous end of the
  // file.
  std::size_t start = 0;
  for (const auto& c : cases) {
    c.log();
    const std::string all = Raw();
    const std::string added = all.substr(start);
    start = all.size();
    // Stops here on a short line, since substr(27) throws when the string has fewer than 27
    // characters.
    ASSERT_GE(added.size(), 27U) << c.name;
    EXPECT_TRUE(std::regex_match(added.substr(0, 27), kStamp)) << c.name << ": " << added;
    EXPECT_EQ(added.substr(27), c.want) << c.name;
  }
}

std::string Line(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Turns variable arguments into the va_list that FormatLine takes, under a fixed time, so that
// whole lines can be compared.
std::string Line(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // 5 March 2024, 09:07:02.000451 local time.
  std::string line =
      logger::FormatLine(platform::LocalTime{2024, 3, 5, 9, 7, 2, 451}, tag, format, args);
  va_end(args);
  return line;
}

TEST(FormatLine, ExpandsPrintfConversionsExactly) {
  // Used with a plain %s and again beside %.3s, so a long text goes through both ways of
  // formatting.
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
  ASSERT_EQ(std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
            7);
  // std::tm counts years from 1900 and months from 0, so 2024/03 becomes 124 and 2. A tm_isdst of
  // -1 lets mktime find out whether summer time applies; a 0 would put the result an hour off in
  // summer.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const auto stamped =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
  EXPECT_LE(std::chrono::abs(stamped - before), std::chrono::seconds(2));
}

TEST_F(MessageLine, ConcurrentCallersNeverTearLinesOrSplitADump) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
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
  // Each round writes one message line, one dump heading and three dump lines, as 40 bytes fill 16
  // + 16 + 8: 4 * 200 * 5 = 4000 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRounds * (1 + 1 + 3)));
  const auto dump = testing_support::ExpectedDump(std::string(40, 'A'));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A dump is checked and skipped as a whole below its heading, so a line met here must be a
    // tagged one. A dump line that strayed from its heading fails this check.
    ASSERT_EQ(lines[i].rfind("INF: ", 0), 0U) << "line " << i << ": " << lines[i];
    if (lines[i].rfind("INF: dump ", 0) == 0) {
      for (std::size_t k = 0; k < dump.size(); ++k) ASSERT_EQ(lines[i + 1 + k], dump[k]);
      i += dump.size();
    }
  }
}

// Each write the logger makes, as one datagram of a socket pair that keeps their bounds.
class Writes {
 public:
  Writes() {
    // SOCK_SEQPACKET keeps each write as a message of its own; a stream socket would run them
    // together and the count would be lost.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    const int big = 4 << 20;
    // Nobody receives while the logger writes, so the send buffer has to take the largest dump in
    // one message.
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    logger::StartLogOn(fds_[0]);
  }
  ~Writes() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;
  std::vector<std::string> Taken() const {
    std::vector<std::string> writes;
    std::string buf(8 << 20, '\0');
    ssize_t n = 0;
    // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking. The buffer is large
    // because recv discards the part of a message that does not fit.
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
    // A new pair for each case, so no write of an earlier case is counted.
    const Writes writes;
    const std::vector<std::uint8_t> head(c.head, 0x41);
    const std::vector<std::uint8_t> tail(c.tail, 0x42);
    logger::HexDumpInf(head, tail, "SocketTx: (Size=%d)", static_cast<int>(c.head + c.tail));
    const auto taken = writes.Taken();
    ASSERT_EQ(taken.size(), 1U) << c.name;
    const auto lines = testing_support::LogLines(taken[0]);
    // The heading plus the dump lines, rounded up: 174 bytes give 1 + 11, 177 give 1 + 12 and 8366
    // give 1 + 523.
    ASSERT_EQ(lines.size(), 1 + (c.head + c.tail + 15) / 16) << c.name;
    EXPECT_EQ(lines[0], "INF: SocketTx: (Size=" + std::to_string(c.head + c.tail) + ")");
  }
}

// A FIFO log that nobody reads for a while, then somebody does: before the event's close a line
// that cannot go out is kept and goes first later; after it, one cut short is ended before
// anything else and what cannot go is dropped, the cut one not counted among them.
TEST(LineWriter, BeforeTheCloseALineWaitsAndAfterItACutLineIsEnded) {
  const std::string long_line = std::string(200 << 10, 'x') + "\n";  // past what a FIFO holds
  const struct {
    const char* name;
    bool after_close;
    std::string want;  // what the reader gets in all
    std::size_t dropped;
  } cases[] = {
      {"before the close: kept, then whole", false, "a\n" + long_line + "c\n", 0},
      {"after it: the long line cut and ended, the next dropped", true, "", 1},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const std::string path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end must be opened first: a non-blocking open for writing fails on a FIFO that
    // has no reader.
    const platform::Fd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    platform::Fd writer(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid() && writer.valid()) << c.name;
    logger::LineWriter line_writer(writer.get(), logger::AppendFile::Kind::kPipe);
    if (c.after_close) {
      // A limit already one second in the past puts the writer straight into its state after the
      // close.
      line_writer.PatientUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    }
    line_writer.WriteLines("a\n");
    line_writer.WriteLines(long_line);  // nobody reads: it stalls
    line_writer.WriteLines("c\n");
    // Checked before anything is read, so the count reflects the stalled FIFO alone; it must be
    // the same after Finish.
    EXPECT_EQ(line_writer.Dropped(), c.dropped) << c.name;
    std::string got;
    // Reads until the writer's end is closed, within the I/O deadline.
    std::thread read_all([&] {
      char buf[1 << 16];
      const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
      while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read(reader.get(), buf, sizeof buf);
        // Zero means that the writing end is closed. While it is open, an empty FIFO gives -1
        // instead, and the loop sleeps and tries again.
        if (n == 0) break;
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    // Runs while the other thread drains the FIFO, which makes room for the kept lines or for the
    // ending of the cut one. Close must come before join, because the reader stops at end of file
    // or else not until its deadline.
    line_writer.Finish();
    writer.Close();
    read_all.join();
    EXPECT_EQ(line_writer.Dropped(), c.dropped) << c.name;
    if (c.after_close) {
      // "a", then as much of the long line as the FIFO held, ended: no line runs into another.
      ASSERT_TRUE(got.starts_with("a\nxxx")) << c.name << ": " << got.substr(0, 20);
      EXPECT_EQ(got.back(), '\n') << c.name;
      // The search starts past "a\n", so the first line feed found must be the last byte: one cut
      // line, and nothing of "c" after it.
      EXPECT_EQ(got.find('\n', 2), got.size() - 1) << c.name;
      EXPECT_LT(got.size(), 2 + long_line.size()) << c.name;
    } else {
      EXPECT_TRUE(got == c.want) << c.name << ": " << got.size() << " bytes, not " << c.want.size();
    }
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
  auto [fd, err] = logger::StartLog(path);
  ASSERT_FALSE(err);
  logger::LogInf("next run");
  fd.Close();
  const auto lines = testing_support::LogLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2U);
  // LogLines marks a line without a time stamp this way, which shows that the earlier content was
  // kept as it was.
  EXPECT_EQ(lines[0], "BAD STAMP: an earlier run");
  EXPECT_EQ(lines[1], "INF: next run");
}

TEST(StartLog, FailureIsPrintedAndTurnsLoggingOff) {
  testing_support::TempDir dir;
  const std::string good = dir / "Ostrelle.log";
  auto [fd, err] = logger::StartLog(good);
  ASSERT_FALSE(err);

  const std::string bad = dir / "missing/Ostrelle.log";
  testing::internal::CaptureStdout();
  // The first log is still open here. The failed start must not leave the logger writing to it,
  // which the empty file below proves.
  auto [bad_fd, bad_err] = logger::StartLog(bad);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bad_fd.valid());
  EXPECT_EQ(bad_err.text, "open " + bad + ": No such file or directory");
  EXPECT_EQ(out, bad_err.text + "\n");

  logger::LogErr("must go nowhere");
  std::vector<std::uint8_t> block(3, 0);
  logger::HexDumpInf(block, 3, "nor this");
  // Closed after the two calls, so that the file had a live descriptor they could have reached.
  fd.Close();
  EXPECT_EQ(ReadFile(good), "");
  EXPECT_FALSE(testing_support::FileExists(bad));
}

}  // namespace
