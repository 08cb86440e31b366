// Test helpers: temporary directories, files, running the real binary as a child process, a
// loopback listener with scripted behaviour, and reading log files without their time stamps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The version the programs are built with, as the project states it.
inline constexpr const char* kVersion = OSTRELLE_TEST_VERSION;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// A symbolic link `dir`/ostrelle to the built binary; returns its path.
std::string LinkBinary(const std::string& dir);

struct RunSpec {
  std::string exec;                 // what execve runs; when empty, argv[0] through PATH
  std::vector<std::string> argv;    // argv[0] is the invocation path the program sees
  std::string cwd;                  // empty: the test's own
  bool remove_cwd = false;          // rmdir cwd in the child before exec
  int max_open_files = 0;           // RLIMIT_NOFILE for the child, when above 0
  int soft_open_files = 0;          // its soft limit alone, when above 0
  long max_file_size = 0;           // RLIMIT_FSIZE in bytes for the child, when above 0
  long max_address_space = 0;       // RLIMIT_AS in bytes for the child, when above 0
  int umask = -1;                   // the child's umask, when not -1
  std::vector<int> closed_fds;      // descriptors (of 0-2) closed before exec
  bool stdout_reader_gone = false;  // standard output a pipe whose reader has closed
  bool stdout_nonblocking = false;  // standard output a pipe opened O_NONBLOCK, as inherited
  bool stdout_full = false;         // standard output a full pipe that nobody reads
  bool ignore_sigpipe = false;      // started with SIGPIPE ignored, as some service managers do
  bool stderr_terminal = false;     // standard error a terminal (a raw pty), as a person's is
  // A socket passed as a service manager passes one: descriptor 3, LISTEN_FDS=1 and LISTEN_PID
  // the child's own, when not -1.
  int listen_fd = -1;
  // Further descriptors passed after it, as 4 and on, by name (LISTEN_FDNAMES, which names the
  // first "listener"), as a service manager passes what its store kept.
  std::vector<std::pair<int, std::string>> stored_fds;
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt unsets
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  long max_rss_kb = 0;     // the child's peak resident set
  double cpu_seconds = 0;  // user and system time the child used
  std::string out;
  std::string err;
};

struct Child {
  int pid = -1;
  int out_fd = -1;  // the test's ends of the child's standard output and error; Wait closes
  int err_fd = -1;  // them, and skips one the test closed itself and set to -1
};

// Every wait on a child, a connection or a line is bounded: one that passes its deadline fails
// the current test (and kills the child), so a sender that never comes cannot hang the suite.
inline constexpr std::chrono::seconds kChildDeadline{30};
inline constexpr std::chrono::seconds kIoDeadline{10};

Child Start(const RunSpec& run);
RunResult Wait(Child child, std::chrono::seconds deadline = kChildDeadline);
inline RunResult RunProgram(const RunSpec& run) { return Wait(Start(run)); }

// Whether this build, and so the binaries it tests, has AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

// Whether the binaries run under an emulator, which maps memory of its own.
bool Emulated();

// The built sender and receiver.
const char* BinaryPath();
const char* ReceiverPath();

// Reads the child's standard output up to and including the next line feed, within
// kIoDeadline. The rest stays for Wait.
// One line of the child's standard output, or of `fd`, one of its other outputs.
std::string ReadLine(const Child& child, int fd = -1);

// Sends `signal` to the child.
void Signal(const Child& child, int signal);

// Connects to 127.0.0.1:`port`, writes `bytes`, and closes unless `keep_open`; returns the
// descriptor when kept open, else -1.
int SendRaw(std::uint16_t port, const std::string& bytes, bool keep_open = false);
void CloseFd(int fd);
// Closes `fd` with a reset instead of an orderly end.
void Reset(int fd);

// The ordinary invocation: `binary` with the given arguments, cwd its directory.
RunSpec Invocation(const std::string& binary, std::vector<std::string> args);

// What a listener saw of one connection.
struct Received {
  std::string bytes;
  // When the listener saw the end of the stream: late when the listener is, under load, but
  // never before the sender closed.
  std::chrono::steady_clock::time_point ended{};
};

enum class Peer {
  kRead,           // read to the end of the stream
  kReadLate,       // sleep three seconds, then read to the end
  kAnswerAndRead,  // write an answer first, then read to the end
  kReset,          // accept and reset at once, reading nothing
  kCloseUnread,    // let data arrive, then close without reading it (the kernel resets)
  kFinThenReset,   // end its own side (FIN), read a little, then reset with data unread
};

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // Accepts `count` connections in the background and treats each as `peer` says. An accept or
  // a read that waits longer than kIoDeadline fails the test and ends that connection.
  std::future<std::vector<Received>> Serve(Peer peer, int count = 1);

  // Makes each accepted connection wait, within kIoDeadline, until the file at `path` holds
  // `text` before it is treated as its peer says: a way to act only after the sender has.
  void AfterFileHolds(std::string path, std::string text) {
    wait_path_ = std::move(path);
    wait_text_ = std::move(text);
  }

 private:
  std::string wait_path_;
  std::string wait_text_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, never listening, then closed).
std::uint16_t RefusedPort();

// The log's lines: message lines without their time stamp ("INF: ..."), dump lines as they are
// with their carriage return. A message line whose stamp does not match the format, and a line
// that another line begins inside (two merged), are prefixed with "BAD STAMP: ", so that any
// comparison fails.
std::vector<std::string> LogLines(const std::string& log);

// For EXPECT_LINES: whether two lists of lines are equal, and where they are not, the first
// line that differs (with its number) and how many each has, rather than both lists whole.
::testing::AssertionResult SameLines(const char* got_text, const char* want_text,
                                     const std::vector<std::string>& got,
                                     const std::vector<std::string>& want);
#define EXPECT_LINES(got, want) EXPECT_PRED_FORMAT2(::testing_support::SameLines, got, want)
#define ASSERT_LINES(got, want) ASSERT_PRED_FORMAT2(::testing_support::SameLines, got, want)

// The version line of this host, without its time stamp.
std::string VersionLine();

// The "Params" line for the arguments after the program name, without its time stamp.
std::string ParamsLine(const std::vector<std::string>& args);

// The line of a successful connection to 127.0.0.1:`port`, without its time stamp.
std::string ConnectedLine(const std::string& port);

// The whole log of a run that delivered `image`, without time stamps: `args` as given (the port
// first), and `after_connect` between the connection line and the dump's message line.
std::vector<std::string> SuccessLog(const std::vector<std::string>& args, const std::string& image,
                                    const std::vector<std::string>& after_connect = {});

// What the receiver promises never to print as it is: every control character (Unicode's Cc),
// the line and paragraph separators (Zl, Zp) and every format character (Cf: the bidirectional
// marks, embeddings, overrides and isolates, the zero-width and invisible ones).
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};
const std::vector<CodePointRange>& UnsafeRanges();

// Whether `text` is valid UTF-8 that holds no character of UnsafeRanges but the line feed:
// safe to print on a terminal.
bool TerminalSafe(const std::string& text);

// The dump lines of `bytes`, built here from the documented column layout.
std::vector<std::string> ExpectedDump(const std::string& bytes);

// The receiver.

// What an unprivileged program gets of a receive buffer on a stock machine (net.core.rmem_max),
// where this one allows far more: passed sockets have it, so that the tests see what such a
// machine does.
inline constexpr int kStockBuffer = 212992;
// The buffer the socket unit sets (ReceiveBuffer=), which the service manager forces.
inline constexpr int kUnitBuffer = 2 << 20;

// A listening socket on a free loopback port, as a service manager holds one, with a receive
// buffer of `buffer` (forced where the caller may, as the service manager does).
struct HeldSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit HeldSocket(int buffer = kStockBuffer);
  ~HeldSocket() { CloseFd(fd); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
};

// The receiver's run with `options`, and with `run`'s limits and descriptors.
RunSpec ReceiverRun(std::vector<std::string> options, RunSpec run = {});
// The receiver's run on `listen_fd`, passed as a service manager passes one.
RunSpec ReceiverOn(int listen_fd, std::vector<std::string> options);

struct Receiver {
  Child child;
  std::uint16_t port = 0;
};
// Starts ReceiverRun(options, run) and reads its listening line; the port is 0 (and the
// receiver gone, the test failed) when that line did not come.
Receiver StartReceiver(std::vector<std::string> options, RunSpec run = {});

// Runs the sender once, from a fresh folder, with golden::ExampleArgs and message `msg`.
RunResult SendExample(std::uint16_t port, const std::string& msg = "text");

// Takes the receiver's standard output from the child, so that Wait leaves it to the test.
int TakeOutput(Receiver& recv);

// Reads `fd` to its end within the child deadline.
std::string ReadToEnd(int fd);

// Waits until `fd`, a pipe, holds `bytes` unread: the writer at its other end is then stuck.
bool AwaitUnread(int fd, int bytes);

// Reads `fd` to its end, counting each of `markers` as it goes instead of keeping a hundred
// megabytes of reports; what stops it is no byte for the child deadline, not a total time, so
// that a slow build (sanitizers, emulation) on a loaded machine still gets to the end.
std::vector<int> CountToEnd(int fd, const std::vector<std::string>& markers);

// Reads the child's standard output until `marker` has come `want` times, or nothing comes for
// the I/O deadline (which fails the test, saying how far it got).
std::string ReadUntil(const Child& child, const std::string& marker, int want);

// How often each "msg" value of JSON lines occurs in `text` (found by hand: std::regex over
// hundreds of megabytes takes seconds).
std::map<std::string, int> Messages(const std::string& text);

}  // namespace testing_support
