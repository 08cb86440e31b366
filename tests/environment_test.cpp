// The real sender started in hostile or unusual environments: a log that cannot be opened, a FIFO
// as the log, standard output gone, a file size limit, closed standard descriptors. The event
// must always go out, and the process must never die of a signal or hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/golden.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Invocation;
using testing_support::LinkBinary;
using testing_support::Listener;
using testing_support::LogLines;
using testing_support::Peer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunSpec;
using testing_support::TempDir;

// A descriptor closed at the end of its scope.
struct ClosedAtEnd {
  int fd;
  explicit ClosedAtEnd(int f) : fd(f) {}
  ~ClosedAtEnd() { close(fd); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
};

const std::vector<std::string> kExample = {"1", "7", "avi", "2", "3", "xyz", "text"};

// `args` with the listener's port in front.
std::vector<std::string> WithPort(const Listener& listener, std::vector<std::string> args) {
  args.insert(args.begin(), listener.port_text());
  return args;
}

std::vector<std::string> TooFewLines() {
  return {testing_support::VersionLine(), "ERR: Too few parameters", "INF: Program is stopped."};
}

// What the run's last line on standard error says after one line was dropped.
constexpr const char* kOneDropped =
    "ostrelle: 1 line dropped: standard output or error took nothing for 100 ms\n";

// `text` without the time stamp ("YYYY/MM/DD HH:MM:SS ") of its one line, or all of it.
std::string Unstamped(const std::string& text) {
  constexpr std::size_t kStamp = 20;
  if (text.size() < kStamp || text[4] != '/' || text[13] != ':' || text[19] != ' ') return text;
  return text.substr(kStamp);
}

// How many lines the run's last line on standard error says were dropped; 0 without one.
std::size_t DroppedSaid(const std::string& err) {
  const std::string said = Unstamped(err);
  const std::string lead = "ostrelle: ";
  if (!said.starts_with(lead)) return 0;
  return std::stoul(said.substr(lead.size()));
}

TEST(Environment, ALogThatCannotBeOpenedStillLetsTheEventThrough) {
  const struct {
    const char* name;
    const char* cause;  // what the open line says, after the path
    bool stdout_gone;
    bool stdout_full = false;  // nobody reads it: the line is dropped, and said to be
  } cases[] = {
      {"missing directory", "No such file or directory", false},
      {"a directory named Ostrelle.log", "Is a directory", false},
      {"a FIFO that nobody reads", "No such device or address", false},
      {"missing directory, standard output gone", "No such file or directory", true},
      {"missing directory, standard output full", "No such file or directory", false, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string name = c.name;
    std::string dir = tmp.path();
    if (name.starts_with("missing")) dir = tmp / "missing";
    if (name.starts_with("a directory")) fs::create_directory(tmp / "Ostrelle.log");
    if (name.starts_with("a FIFO")) {
      ASSERT_EQ(mkfifo((tmp / "Ostrelle.log").c_str(), 0644), 0);
    }
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    RunSpec run = Invocation(testing_support::BinaryPath(), WithPort(listener, kExample));
    run.argv[0] = dir + "/ostrelle";
    run.cwd = tmp.path();
    run.stdout_reader_gone = c.stdout_gone;
    run.stdout_full = c.stdout_full;
    const auto started = std::chrono::steady_clock::now();
    const auto r = RunProgram(run);
    const auto got = served.get();
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
    const bool no_stdout = c.stdout_gone || c.stdout_full;
    EXPECT_EQ(r.out, no_stdout ? "" : "open " + dir + "/Ostrelle.log: " + c.cause + "\n") << c.name;
    EXPECT_EQ(Unstamped(r.err), c.stdout_full ? kOneDropped : "") << c.name;
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz")) << c.name;
    // The listener may see the end late, never before the sender's pause is over.
    EXPECT_GE(got[0].ended - started, 1s) << c.name << ": the pause is kept";
    // Nothing was created in place of the log.
    EXPECT_EQ(fs::exists(dir + "/Ostrelle.log"), !name.starts_with("missing")) << c.name;
  }
}

// Reads `path`, a FIFO, until its writer closes it or the I/O deadline passes.
std::string ReadFifo(int fd) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  char buf[4096];
  bool writer_seen = false;
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      writer_seen = true;
    } else if (n == 0 && writer_seen) {
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return text;
}

// Makes `dir`/Ostrelle.log a FIFO and opens its reading end, which reads nothing until asked.
int FifoLogWithReader(const TempDir& dir) {
  const std::string fifo = dir / "Ostrelle.log";
  EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  return open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
}

TEST(Environment, AFifoWithAReaderAndDevNullServeAsLogs) {
  {
    TempDir tmp;
    const int reader = FifoLogWithReader(tmp);
    ASSERT_GE(reader, 0);
    auto child = testing_support::Start(Invocation(LinkBinary(tmp.path()), {}));
    const std::string text = ReadFifo(reader);
    close(reader);
    const auto r = testing_support::Wait(child);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LINES(LogLines(text), TooFewLines());
  }
  {
    TempDir tmp;
    fs::create_symlink("/dev/null", tmp / "Ostrelle.log");
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    const auto r = RunProgram(Invocation(LinkBinary(tmp.path()), WithPort(listener, kExample)));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    const auto got = served.get();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz"));
  }
}

// Reads what a FIFO holds now, without waiting.
std::string DrainFifo(int fd) {
  std::string text;
  char buf[1 << 16];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(Environment, AFifoLogWhoseReaderStallsCostsLinesNotTheEvent) {
  // 30,000 bytes of trailing data make a log of some 147 KB, more than the FIFO holds, and a
  // Params line longer than one atomic write. The reader reads nothing until the run is over:
  // the event must arrive meanwhile, the lines that fitted must be whole and in order, and the
  // rest counted on standard error (a later line may still fit where a dump's piece did not).
  TempDir tmp;
  const int reader = FifoLogWithReader(tmp);
  ASSERT_GE(reader, 0);
  Listener listener;
  auto served = listener.Serve(Peer::kRead);
  const auto args = golden::ExampleArgs(listener.port_text(), std::string(30000, 'T'));
  const auto r = RunProgram(Invocation(LinkBinary(tmp.path()), args));
  const auto got = served.get();
  const std::string text = DrainFifo(reader);
  close(reader);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  const std::string image = golden::ExampleImage(std::string(30000, 'T'));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, image);
  const auto want = testing_support::SuccessLog(args, image);
  const auto lines = LogLines(text);
  const std::size_t dropped = DroppedSaid(r.err);
  EXPECT_GT(dropped, 0U) << r.err;
  EXPECT_EQ(text.back(), '\n');
  ASSERT_EQ(lines.size() + dropped, want.size()) << r.err;
  // What came is what was meant, in order, with only whole lines left out.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    while (at < want.size() && want[at] != line) ++at;
    ASSERT_LT(at, want.size()) << "not in the run's log, or out of order: " << line.substr(0, 80);
    ++at;
  }
}

TEST(Environment, TheCloseComesASecondAfterTheSendWhateverTheLogTakes) {
  // A FIFO log read at 2 KiB every 10 ms: the dump of the longest event, some 650 KB, takes
  // seconds to go out. The connection still ends a second after the send, before the dump's
  // last line reaches the reader, and the run's lines all come after it, whole and in order.
  TempDir tmp;
  const int reader = FifoLogWithReader(tmp);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETFL, 0);
  const int keep_open = open((tmp / "Ostrelle.log").c_str(), O_WRONLY);
  const std::string big(131071, 'b');
  const std::string image = golden::ExampleImage(big);
  const std::string last = testing_support::ExpectedDump(image).back();
  std::string text;
  std::chrono::steady_clock::time_point dump_done{};
  std::thread slow_reader([&] {
    char buf[2048];
    for (ssize_t n = 0; (n = read(reader, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
      if (dump_done == std::chrono::steady_clock::time_point{} &&
          text.find(last) != std::string::npos) {
        dump_done = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  Listener listener;
  auto served = listener.Serve(Peer::kRead);
  const auto args = golden::ExampleArgs(listener.port_text(), big);
  const auto r = RunProgram(Invocation(LinkBinary(tmp.path()), args));
  const auto got = served.get();
  close(keep_open);
  slow_reader.join();
  close(reader);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, image);
  const std::size_t dropped = DroppedSaid(r.err);
  if (dropped == 0) {
    ASSERT_NE(dump_done, std::chrono::steady_clock::time_point{}) << "the dump never came whole";
    EXPECT_LT(got[0].ended, dump_done) << "the connection was held until the log had its dump";
    EXPECT_LINES(LogLines(text), testing_support::SuccessLog(args, image));
  }
}

TEST(Environment, AFifoLogsReaderThatComesOnlyAfterTheCloseGetsEveryLine) {
  // The FIFO is full before the connect (the parameter line alone is more than it holds), and
  // nobody reads it until the connection has ended: the event goes meanwhile, and every line
  // still comes, since the run waits for its log until a second after its close. Where no
  // thread can be had (an address-space limit below a thread's stack), the lines the FIFO did
  // not take before the connect are kept and written in the second before the close and after.
  const std::string trailing(70000, 'T');
  const struct {
    const char* name;
    long max_address_space;
  } cases[] = {{"with the log's thread", 0}, {"without a thread", 6'000'000}};
  for (const auto& c : cases) {
    if (c.max_address_space > 0 &&
        (testing_support::kAddressSanitized || testing_support::Emulated())) {
      continue;  // the sanitizer or the emulator needs more address space than the sender
    }
    TempDir tmp;
    const int reader = FifoLogWithReader(tmp);
    ASSERT_GE(reader, 0) << c.name;
    const ClosedAtEnd reader_closed(reader);
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    const auto args = golden::ExampleArgs(listener.port_text(), trailing);
    RunSpec run = Invocation(LinkBinary(tmp.path()), args);
    run.max_address_space = c.max_address_space;
    auto child = testing_support::Start(run);
    const auto got = served.get();  // the connection's end
    const std::string text = ReadFifo(reader);
    const auto r = testing_support::Wait(child);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string image = golden::ExampleImage(trailing);
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].bytes, image) << c.name;
    EXPECT_LINES(LogLines(text), testing_support::SuccessLog(args, image)) << c.name;
  }
}

TEST(Environment, WaitingOnAFifoLogsLockIsNoStallWhileItsHolderWrites) {
  // Another holder of the FIFO log's lock, as another run writing its dump: one that writes a
  // line every 20 ms for half a second costs the run no line; one that holds it and writes
  // nothing costs the run its lines, said to be for the lock, and never its event.
  for (const bool writes : {true, false}) {
    const char* name = writes ? "a holder that writes" : "a holder that moves nothing";
    TempDir tmp;
    const int reader = FifoLogWithReader(tmp);
    ASSERT_GE(reader, 0) << name;
    fcntl(reader, F_SETFL, 0);
    const int holder = open((tmp / "Ostrelle.log").c_str(), O_WRONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0) << name;
    std::string text;
    std::thread read_all([&] {
      char buf[1 << 16];
      for (ssize_t n = 0; (n = read(reader, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
      }
    });
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    const auto args = golden::ExampleArgs(listener.port_text(), "xyz");
    auto child = testing_support::Start(Invocation(LinkBinary(tmp.path()), args));
    if (writes) {
      for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(write(holder, "x\n", 2), 2) << name;
        std::this_thread::sleep_for(20ms);
      }
      flock(holder, LOCK_UN);
    }
    const auto got = served.get();
    const auto r = testing_support::Wait(child);
    close(holder);
    read_all.join();
    close(reader);
    EXPECT_EQ(r.exit_code, 0) << name;
    ASSERT_EQ(got.size(), 1U) << name;
    EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz")) << name;
    std::vector<std::string> lines;
    for (const auto& line : LogLines(text)) {
      if (line != "BAD STAMP: x") lines.push_back(line);
    }
    const auto whole = testing_support::SuccessLog(args, golden::ExampleImage("xyz"));
    if (writes) {
      EXPECT_EQ(r.err, "") << name;
      EXPECT_LINES(lines, whole);
    } else {
      EXPECT_TRUE(lines.empty()) << name << ": " << text.substr(0, 200);
      EXPECT_EQ(Unstamped(r.err), "ostrelle: " + std::to_string(whole.size()) +
                                      " lines dropped: another run held the log's lock until "
                                      "the run's end\n")
          << name;
    }
  }
}

void ConcurrentRunsIntoAFifo(int runs, std::chrono::milliseconds pause);

TEST(Environment, ConcurrentRunsIntoAFifoKeepEveryLineAndEveryDumpWhole) {
  // 20 runs with dumps of some 650 KB, each written in many pieces, and 20 small ones, into a
  // FIFO read by one reader: no line may be torn or merged, and every dump must stand together,
  // its lines in order. Lines dropped for a stall (a loaded machine, or a reader that pauses
  // longer than the bound before the runs connect) are said, and counted in; a line a stall cut
  // short is ended before any other run's line.
  constexpr int kRuns = 20;
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(400)}) {
    SCOPED_TRACE("a reader that pauses " + std::to_string(pause.count()) + " ms");
    ConcurrentRunsIntoAFifo(kRuns, pause);
  }
}

void ConcurrentRunsIntoAFifo(int runs, std::chrono::milliseconds pause) {
  const int kRuns = runs;
  TempDir tmp;
  const int reader = FifoLogWithReader(tmp);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETFL, 0);
  // A FIFO without a writer reads as ended: the test holds one until the runs are over, opened
  // before the reader's first read.
  const int keep_open = open((tmp / "Ostrelle.log").c_str(), O_WRONLY);
  std::string text;
  std::thread read_all([&] {
    char buf[1 << 16];
    ssize_t n = 0;
    bool paused = pause.count() == 0;
    while ((n = read(reader, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      // Once, mid-burst: among the runs' parameter lines, each longer than the FIFO holds.
      if (!paused && text.size() > (256 << 10)) {
        paused = true;
        std::this_thread::sleep_for(pause);
      }
    }
  });
  Listener listener;
  auto served = listener.Serve(Peer::kRead, 2 * kRuns);
  const std::string bin = LinkBinary(tmp.path());
  const std::string big(131071, '\xff');
  std::vector<testing_support::Child> children;
  for (int i = 0; i < kRuns; ++i) {
    for (const std::string& trailing : {big, std::string("xyz")}) {
      children.push_back(testing_support::Start(
          Invocation(bin, golden::ExampleArgs(listener.port_text(), trailing))));
    }
  }
  std::size_t dropped = 0;
  for (auto& child : children) {
    const auto r = testing_support::Wait(child);
    EXPECT_EQ(r.exit_code, 0);
    dropped += DroppedSaid(r.err);
  }
  close(keep_open);
  read_all.join();
  close(reader);
  EXPECT_EQ(served.get().size(), static_cast<std::size_t>(2 * kRuns));
  const auto lines = LogLines(text);
  // A message line has a stamp (LogLines marks one without), a dump line its offset.
  const std::size_t big_dump = (174 + big.size() + 15) / 16;
  const std::size_t small_dump = (174 + 3 + 15) / 16;
  std::size_t whole_dumps = 0;
  // A parameter line is whole, or cut short and ended there: never another line run into it.
  const auto params = [&listener](const std::string& trailing) {
    std::string line = "INF: Params: ";
    for (const std::string& a : golden::ExampleArgs(listener.port_text(), trailing)) {
      line += "<" + a + "> ";
    }
    return line;
  };
  const std::string params_big = params(big);
  const std::string params_small = params("xyz");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_FALSE(lines[i].starts_with("BAD STAMP")) << i << ": " << lines[i].substr(0, 200);
    if (lines[i].starts_with("INF: Params: ")) {
      ASSERT_TRUE(params_big.starts_with(lines[i]) || params_small.starts_with(lines[i]))
          << i << ": " << lines[i].substr(0, 100) << "..."
          << lines[i].substr(lines[i].size() - std::min<std::size_t>(lines[i].size(), 100));
    }
    if (!lines[i].starts_with("INF: SocketTx: (Size=")) continue;
    const bool is_big =
        lines[i] == "INF: SocketTx: (Size=" + std::to_string(174 + big.size()) + ")";
    const std::size_t size = is_big ? big_dump : small_dump;
    std::size_t n = 0;
    for (; i + 1 < lines.size() && lines[i + 1].starts_with("   "); ++i, ++n) {
      char offset[16];
      std::snprintf(offset, sizeof offset, "   %04zu ", n * 16 % 10000);
      ASSERT_TRUE(lines[i + 1].starts_with(offset)) << "dump line " << n << ": " << lines[i + 1];
    }
    // Cut short only where lines were dropped.
    if (n == size) ++whole_dumps;
    EXPECT_TRUE(n == size || dropped > 0) << n << " of " << size << " dump lines";
  }
  // Every line written, or said to be dropped.
  const std::size_t want = kRuns * (5 + big_dump) + kRuns * (5 + small_dump);
  EXPECT_EQ(lines.size() + dropped, want) << dropped << " said to be dropped";
  // The dumps are written in the second before each run's close, which waits for nobody: a
  // reader's pause within it costs none of them, however loaded the machine.
  EXPECT_GT(whole_dumps, 0U);
}

// Whether thread `tid` of this process waits in the open of a FIFO for its other end.
bool WaitsForAWriter(long tid) {
  return ReadFile("/proc/self/task/" + std::to_string(tid) + "/wchan") == "wait_for_partner";
}

TEST(Environment, AFifoLogsReaderThatWaitsBeforeEachRunGetsEveryRun) {
  // A reader blocked in its open wakes at the sender's open and sees the end of the stream at
  // its close: a sender that opened the FIFO twice lost its lines to the reader it had woken.
  TempDir tmp;
  const std::string fifo = tmp / "Ostrelle.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string bin = LinkBinary(tmp.path());
  for (int round = 0; round < 200; ++round) {
    std::atomic<long> tid{0};
    std::string text;
    std::thread reader([&] {
      tid = static_cast<long>(syscall(SYS_gettid));
      const int fd = open(fifo.c_str(), O_RDONLY);
      if (fd < 0) return;
      // As cat reads: to the first end of the stream, which comes once no writer is left.
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      close(fd);
    });
    const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    while ((tid == 0 || !WaitsForAWriter(tid)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    const bool waiting = WaitsForAWriter(tid);
    const auto r = RunProgram(Invocation(bin, {}));
    // A reader still waiting (the sender never opened the FIFO) is let go by a writer of ours.
    const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    reader.join();
    if (!waiting) GTEST_SKIP() << "this system does not say where a thread waits";
    EXPECT_EQ(r.exit_code, 0) << round;
    EXPECT_EQ(r.out, "") << round;
    ASSERT_LINES(LogLines(text), TooFewLines()) << round;
  }
}

TEST(Environment, RunsStartedTogetherAfterATornLineEndItOnce) {
  // The log's lock is held while the runs start, so that several open the log while it still
  // ends in the torn line, and each must look at it again under the lock before it ends it.
  constexpr int kRuns = 8;
  TempDir tmp;
  const std::string log = tmp / "Ostrelle.log";
  const std::string cut = "2026/12/16 17:21:49.000001 INF: \"Ostrelle\" Version";
  const int holder = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(holder, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const std::string bin = LinkBinary(tmp.path());
  std::vector<testing_support::Child> children;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) children.push_back(testing_support::Start(Invocation(bin, {})));
  std::this_thread::sleep_for(50ms);
  // Nothing is written while the lock is held: a run waits for it until its end, a second after
  // its start, and only a machine slower than that proves nothing here.
  const std::string while_held = ReadFile(log);
  if (std::chrono::steady_clock::now() - started < 500ms) {
    EXPECT_EQ(while_held, cut) << "a run wrote while another held the lock";
  }
  flock(holder, LOCK_UN);
  close(holder);
  for (auto& child : children) EXPECT_EQ(testing_support::Wait(child).exit_code, 0);
  const std::string text = ReadFile(log);
  ASSERT_GT(text.size(), cut.size() + 1);
  EXPECT_EQ(text.substr(0, cut.size() + 1), cut + "\n");
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  auto lines = LogLines(text.substr(cut.size() + 1));
  std::vector<std::string> want;
  for (int i = 0; i < kRuns; ++i) {
    for (const auto& line : TooFewLines()) want.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// Waits, within the I/O deadline, until the file at `path` holds `text`.
bool AwaitInFile(const std::string& path, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  while (ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Environment, ARunHeldAcrossARotationOrARemovalWritesItsLastLinesToTheCurrentLog) {
  // The log moved while the run is in its pause: rotated twice, as logrotate's rename and create
  // do, or removed by hand. The lines it writes after that go to the log its path names then
  // (made again by the run where it was removed), and every line lies in one file.
  const std::vector<std::string> args = golden::ExampleArgs("");
  const struct {
    const char* name;
    std::vector<const char*> renamed_to;  // each rename followed by a create; none: a removal
  } cases[] = {
      {"rotated twice", {"Ostrelle.log.1", "Ostrelle.log.2"}},
      {"removed", {}},
  };
  for (const auto& c : cases) {
    bool moved_in_time = false;
    for (int attempt = 0; attempt < 5 && !moved_in_time; ++attempt) {
      TempDir tmp;
      const std::string log = tmp / "Ostrelle.log";
      Listener listener;
      auto served = listener.Serve(Peer::kRead);
      auto run_args = args;
      run_args[0] = listener.port_text();
      auto child = testing_support::Start(Invocation(LinkBinary(tmp.path()), run_args));
      ASSERT_TRUE(AwaitInFile(log, "SocketTx")) << c.name << ": " << ReadFile(log);
      for (const char* rotated : c.renamed_to) {
        ASSERT_EQ(std::rename(log.c_str(), (tmp / rotated).c_str()), 0) << c.name;
        close(open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
      // What the log held before it was moved: a removed one's, read first, since the run writes
      // nothing more until its close; the rotated ones', read once the run is over.
      std::string earlier;
      if (c.renamed_to.empty()) {
        earlier = ReadFile(log);
        ASSERT_EQ(unlink(log.c_str()), 0) << c.name;
      }
      // On a machine so loaded that the run was over first, the move proved nothing.
      moved_in_time = served.wait_for(0s) == std::future_status::timeout;
      const auto r = testing_support::Wait(child);
      EXPECT_EQ(r.exit_code, 0) << c.name;
      ASSERT_EQ(served.get().size(), 1U) << c.name;
      if (!moved_in_time) continue;
      for (const char* rotated : c.renamed_to) earlier += ReadFile(tmp / rotated);
      EXPECT_LINES(LogLines(ReadFile(log)), {"INF: Program is stopped."}) << c.name;
      EXPECT_LINES(LogLines(earlier + ReadFile(log)),
                   testing_support::SuccessLog(run_args, golden::ExampleImage("xyz")))
          << c.name;
    }
    EXPECT_TRUE(moved_in_time) << c.name << ": every run was over before the log was moved";
  }
}

TEST(Environment, TheTornLinesLockIsHeldOnlyForALineAndOneHeldElsewhereCostsNoEvent) {
  const std::string cut = "2026/12/16 17:21:49.000001 INF: \"Ostrelle\" Version";
  const std::vector<std::string> args = golden::ExampleArgs("");
  // The free lock is seen only while the run is still in its pause; on a machine so loaded that
  // the run was over first, the look proved nothing, and the case runs again.
  bool looked_in_time = false;
  for (int attempt = 0; attempt < 5 && !looked_in_time; ++attempt) {
    for (const bool held_elsewhere : {false, true}) {
      if (held_elsewhere && !looked_in_time) continue;
      TempDir tmp;
      const std::string log = tmp / "Ostrelle.log";
      {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(fd, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
        close(fd);
      }
      const ClosedAtEnd holder(open(log.c_str(), O_RDONLY));
      if (held_elsewhere) {
        ASSERT_EQ(flock(holder.fd, LOCK_EX), 0);
      }
      Listener listener;
      auto served = listener.Serve(Peer::kRead);
      auto run_args = args;
      run_args[0] = listener.port_text();
      auto child = testing_support::Start(Invocation(LinkBinary(tmp.path()), run_args));
      if (!held_elsewhere) {
        // In its pause after the dump, the run holds no lock: another run could take it.
        ASSERT_TRUE(AwaitInFile(log, "SocketTx")) << ReadFile(log);
        const int locked = flock(holder.fd, LOCK_EX | LOCK_NB);
        looked_in_time = served.wait_for(0s) == std::future_status::timeout;
        if (looked_in_time) {
          EXPECT_EQ(locked, 0) << "the lock is still held";
        }
      }
      // A lock that another holds throughout is waited for only briefly: the event arrives.
      const auto got = served.get();
      const auto r = testing_support::Wait(child);
      EXPECT_EQ(r.exit_code, 0);
      ASSERT_EQ(got.size(), 1U) << held_elsewhere;
      EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz"));
      const std::string text = ReadFile(log);
      ASSERT_GT(text.size(), cut.size() + 1);
      EXPECT_EQ(text.substr(0, cut.size() + 1), cut + "\n");
      EXPECT_LINES(LogLines(text.substr(cut.size() + 1)),
                   testing_support::SuccessLog(run_args, golden::ExampleImage("xyz")));
    }
  }
  EXPECT_TRUE(looked_in_time) << "every run was over before the lock was looked at";
}

TEST(Environment, AFifoLogsLockIsLetGoOnceEachBlockIsWritten) {
  // In its pause after the dump, the run holds no lock on its FIFO log: another run's lines
  // would wait on it otherwise, and be dropped at that run's end.
  bool looked_in_time = false;
  for (int attempt = 0; attempt < 5 && !looked_in_time; ++attempt) {
    TempDir tmp;
    const int reader = FifoLogWithReader(tmp);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFL, 0);
    // The test's own writer, whose lock is the other run's: open, so that the reader reads on.
    const int other = open((tmp / "Ostrelle.log").c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    std::atomic<bool> dumped = false;
    std::string text;
    std::thread read_all([&] {
      char buf[4096];
      for (ssize_t n = 0; (n = read(reader, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find("SocketTx") != std::string::npos) dumped = true;
      }
    });
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    const auto args = golden::ExampleArgs(listener.port_text(), "xyz");
    auto child = testing_support::Start(Invocation(LinkBinary(tmp.path()), args));
    const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    while (!dumped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const int locked = flock(other, LOCK_EX | LOCK_NB);
    // On a machine so loaded that the run was over first, the look proved nothing.
    looked_in_time = dumped && served.wait_for(0s) == std::future_status::timeout;
    if (looked_in_time) {
      EXPECT_EQ(locked, 0) << "the lock is still held";
    }
    if (locked == 0) flock(other, LOCK_UN);
    const auto got = served.get();
    const auto r = testing_support::Wait(child);
    close(other);
    read_all.join();
    close(reader);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(got.size(), 1U);
    EXPECT_LINES(LogLines(text), testing_support::SuccessLog(args, golden::ExampleImage("xyz")));
  }
  EXPECT_TRUE(looked_in_time) << "every run was over before the lock was looked at";
}

TEST(Environment, ASoftDescriptorLimitBelowTheHardOneCostsNothing) {
  // The sanitizers' runtime tests memory through a pipe of its own: with four descriptors it
  // has none once the log's thread starts, and reports what it could not look at.
  if (testing_support::kAddressSanitized) GTEST_SKIP() << "the sanitizers need descriptors";
  // 0-2 and the log take the four the soft limit allows: the socket needs the hard one's room.
  TempDir tmp;
  Listener listener;
  auto served = listener.Serve(Peer::kRead);
  RunSpec run = Invocation(LinkBinary(tmp.path()), WithPort(listener, kExample));
  run.soft_open_files = 4;
  const auto r = RunProgram(run);
  EXPECT_EQ(r.exit_code, 0);
  const auto got = served.get();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz"));
  EXPECT_LINES(
      LogLines(ReadFile(tmp / "Ostrelle.log")),
      testing_support::SuccessLog(WithPort(listener, kExample), golden::ExampleImage("xyz")));
}

TEST(Environment, StandardOutputIntoAClosedPipeIsAFailedWrite) {
  for (const char* request : {"--help", "--version"}) {
    TempDir tmp;
    RunSpec run = Invocation(LinkBinary(tmp.path()), {request});
    run.stdout_reader_gone = true;
    const auto r = RunProgram(run);
    EXPECT_EQ(r.signal, 0) << request;
    EXPECT_EQ(r.exit_code, 0) << request;
    EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), TooFewLines()) << request;
  }
}

TEST(Environment, AFileSizeLimitCutsTheLogNotTheEvent) {
  constexpr long kLimit = 64;
  const struct {
    const char* name;
    std::size_t log_before;  // bytes already in the log
  } cases[] = {{"log below the limit", 0}, {"log past the limit", 200}};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string before(c.log_before, '#');
    if (!before.empty()) {
      const int fd = open((tmp / "Ostrelle.log").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
      close(fd);
    }
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    RunSpec run = Invocation(LinkBinary(tmp.path()), WithPort(listener, kExample));
    run.max_file_size = kLimit;
    const auto r = RunProgram(run);
    const auto got = served.get();
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz")) << c.name;
    const std::string log = ReadFile(tmp / "Ostrelle.log");
    if (before.empty()) {
      EXPECT_EQ(log.size(), static_cast<std::size_t>(kLimit)) << c.name;
      EXPECT_EQ(log.substr(26, 10), " INF: \"Ost") << c.name << ": " << log;
    } else {
      EXPECT_EQ(log, before) << c.name;
    }
  }
}

TEST(Environment, ALineCutShortNeverMergesWithTheNextRunsLine) {
  const struct {
    const char* name;
    std::string before;   // the log's content before the run
    std::string between;  // what the run writes before its first time stamp
  } cases[] = {
      {"no log", "", ""},
      {"an empty log", "", ""},
      {"a log that ends in a line feed", "2026/12/16 17:21:49.000001 INF: whole\n", ""},
      {"a log that ends in a cut line", "2026/12/16 17:21:49.000001 INF: \"Ostrelle\" Version",
       "\n"},
      {"a cut dump line", "   0000 00 AF 24 45", "\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string log = tmp / "Ostrelle.log";
    if (std::string(c.name) != "no log") {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(fd, c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
      close(fd);
    }
    const auto r = RunProgram(Invocation(LinkBinary(tmp.path()), {}));
    EXPECT_EQ(r.exit_code, 0) << c.name;
    const std::string text = ReadFile(log);
    ASSERT_GE(text.size(), c.before.size() + c.between.size()) << c.name;
    EXPECT_EQ(text.substr(0, c.before.size() + c.between.size()), c.before + c.between) << c.name;
    EXPECT_LINES(LogLines(text.substr(c.before.size() + c.between.size())), TooFewLines())
        << c.name << ": " << text;
  }
  // The fault itself: a run cut by the file size limit in its first line, then an ordinary run.
  TempDir tmp;
  const std::string bin = LinkBinary(tmp.path());
  RunSpec cut = Invocation(bin, {});
  cut.max_file_size = 40;
  EXPECT_EQ(RunProgram(cut).exit_code, 0);
  EXPECT_EQ(RunProgram(Invocation(bin, {})).exit_code, 0);
  const std::string text = ReadFile(tmp / "Ostrelle.log");
  ASSERT_GT(text.size(), 41U);
  EXPECT_EQ(text[40], '\n');
  EXPECT_LINES(LogLines(text.substr(41)), TooFewLines()) << text;
}

TEST(Environment, ALineCutShortInAFifoIsEndedByTheNextRun) {
  // A FIFO keeps nothing to look back at: a run whose parameter line the FIFO cannot take whole
  // before its end (nobody reads until it is over, and its connect is refused), then a run once
  // the reader reads. The cut line shows, ended before the second run's first line.
  TempDir tmp;
  const int reader = FifoLogWithReader(tmp);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETFL, 0);
  // The test's own writer keeps the reader from seeing an end between the runs.
  const int keep_open = open((tmp / "Ostrelle.log").c_str(), O_WRONLY);
  const std::string bin = LinkBinary(tmp.path());
  const auto args =
      golden::ExampleArgs(std::to_string(testing_support::RefusedPort()), std::string(131000, 'x'));
  const auto first = RunProgram(Invocation(bin, args));
  std::string text;
  std::thread read_all([&] {
    char buf[1 << 16];
    for (ssize_t n = 0; (n = read(reader, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto second = RunProgram(Invocation(bin, {}));
  close(keep_open);
  read_all.join();
  close(reader);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(second.exit_code, 0);
  // The refused connect's line and the last one, never written; the cut line not among them.
  EXPECT_EQ(DroppedSaid(first.err), 2U) << first.err;
  EXPECT_EQ(second.err, "");
  const auto lines = LogLines(text);
  std::string shown;  // each line's start and length
  for (const auto& line : lines) {
    shown.append(line.substr(0, 60))
        .append("... ")
        .append(std::to_string(line.size()))
        .append("\n");
  }
  ASSERT_EQ(lines.size(), 2 + TooFewLines().size()) << shown << first.err;
  EXPECT_EQ(lines[0], testing_support::VersionLine());
  const std::string params = testing_support::ParamsLine(args);
  EXPECT_TRUE(lines[1].size() < params.size() && params.starts_with(lines[1]))
      << lines[1].substr(0, 80) << "..." << lines[1].substr(lines[1].size() - 80);
  EXPECT_LINES(std::vector<std::string>(lines.begin() + 2, lines.end()), TooFewLines());
}

// The targets of the child's descriptors 0 to 15 (empty for closed ones) once it has opened
// `log` and holds a connection, within the I/O deadline. Until its exec the child is a copy of
// this process, which has sockets but never the log; two equal scans in a row show that none
// straddled the exec.
std::vector<std::string> DescriptorsWhileConnected(int pid, const std::string& log) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  const auto end = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  std::vector<std::string> targets;
  std::vector<std::string> previous;
  while (std::chrono::steady_clock::now() < end) {
    previous = std::move(targets);
    targets.clear();
    bool logging = false;
    bool connected = false;
    for (int fd = 0; fd < 16; ++fd) {
      std::error_code ec;
      const auto target = fs::read_symlink(dir + std::to_string(fd), ec);
      targets.push_back(ec ? "" : target.string());
      logging = logging || targets.back() == log;
      connected = connected || targets.back().starts_with("socket:");
    }
    if (logging && connected && targets == previous) return targets;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the sender held no log and connection within the deadline";
  return targets;
}

TEST(Environment, ClosedStandardDescriptorsAreNeverTheLogOrTheSocket) {
  const std::vector<std::vector<int>> cases = {{0, 1, 2}, {0}, {1}, {2}, {0, 2}};
  for (const auto& closed : cases) {
    const std::string name = ::testing::PrintToString(closed);
    TempDir tmp;
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    const auto args = WithPort(listener, kExample);
    RunSpec run = Invocation(LinkBinary(tmp.path()), args);
    run.closed_fds = closed;
    auto child = testing_support::Start(run);
    const auto fds = DescriptorsWhileConnected(child.pid, tmp / "Ostrelle.log");
    const auto r = testing_support::Wait(child);
    const auto got = served.get();
    EXPECT_EQ(r.exit_code, 0) << name;
    ASSERT_EQ(fds.size(), 16U) << name;
    for (const int fd : closed) EXPECT_EQ(fds[fd], "/dev/null") << name << " fd " << fd;
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_NE(fds[fd], tmp / "Ostrelle.log") << name << " fd " << fd;
      EXPECT_FALSE(fds[fd].starts_with("socket:")) << name << " fd " << fd;
    }
    ASSERT_EQ(got.size(), 1U) << name;
    EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz")) << name;
    EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")),
                 testing_support::SuccessLog(args, golden::ExampleImage("xyz")))
        << name;
  }
}

}  // namespace
