// The whole job against real loopback listeners: the exact bytes received, the pause before the
// close, and the exact log of each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using golden::ExampleImage;
using testing_support::Invocation;
using testing_support::LinkBinary;
using testing_support::Listener;
using testing_support::LogLines;
using testing_support::Peer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::SuccessLog;
using testing_support::TempDir;
using testing_support::VersionLine;

// Seconds between the time stamps of message lines `a` and `b` (counted from 0) of a raw log.
double StampGap(const std::string& raw, std::size_t a, std::size_t b) {
  std::vector<double> seconds;
  std::size_t start = 0;
  while (start < raw.size()) {
    int h = 0;
    int m = 0;
    double s = 0;
    if (std::sscanf(raw.c_str() + start, "%*d/%*d/%*d %d:%d:%lf", &h, &m, &s) == 3) {
      seconds.push_back(h * 3600 + m * 60 + s);
    }
    start = raw.find('\n', start);
    start = start == std::string::npos ? raw.size() : start + 1;
  }
  if (seconds.size() <= std::max(a, b)) return 1e9;
  return seconds[b] - seconds[a];
}

struct Outcome {
  std::vector<std::string> args;  // as given, the listener's port first
  testing_support::RunResult run;
  std::vector<testing_support::Received> received;
  std::vector<std::string> log;
  std::string raw_log;
  std::chrono::steady_clock::time_point started;  // just before the sender was started
};

Outcome Send(Peer peer, std::vector<std::string> args) {
  TempDir tmp;
  Listener listener;
  auto received = listener.Serve(peer);
  args.insert(args.begin(), listener.port_text());
  Outcome out;
  out.args = args;
  out.started = std::chrono::steady_clock::now();
  out.run = RunProgram(Invocation(LinkBinary(tmp.path()), args));
  out.received = received.get();
  out.raw_log = ReadFile(tmp / "Ostrelle.log");
  out.log = LogLines(out.raw_log);
  return out;
}

TEST(Transmission, DeliversTheExactImageThenClosesASecondLater) {
  // A receiver that answers first changes nothing: the answer is never read.
  for (const Peer peer : {Peer::kRead, Peer::kAnswerAndRead}) {
    const char* name = peer == Peer::kRead ? "reading receiver" : "answering receiver";
    const Outcome o = Send(peer, {"1", "7", "avi", "2", "3", "xyz", "text"});
    EXPECT_EQ(o.run.exit_code, 0) << name;
    EXPECT_EQ(o.run.out, "") << name;
    EXPECT_EQ(o.run.err, "") << name;
    ASSERT_EQ(o.received.size(), 1U) << name;
    const std::string image = ExampleImage("xyz");
    EXPECT_EQ(o.received[0].bytes, image) << name;
    EXPECT_LINES(o.log, SuccessLog(o.args, image)) << name;
    // The sender's own stamps pin the pause; the close comes after it, so the listener, late
    // or not, sees the end no sooner than a second after the sender started.
    const double pause = StampGap(o.raw_log, 3, 4);
    EXPECT_GE(pause, 0.999) << name << ": the pause comes between the dump and the end";
    EXPECT_LT(pause, 1.9) << name << ": one pause, not two";
    EXPECT_GE(o.received[0].ended - o.started, 1s) << name << ": closed before the pause";
  }
}

TEST(Transmission, EmptyTrailingDataSendsTheBareRecord) {
  const Outcome o = Send(Peer::kRead, {"1", "7", "avi", "2", "3", "", "text"});
  ASSERT_EQ(o.received.size(), 1U);
  const std::string image = ExampleImage("");
  ASSERT_EQ(image.size(), 174U);
  EXPECT_EQ(o.received[0].bytes, image);
  ASSERT_GE(o.log.size(), 4U);
  EXPECT_EQ(o.log[3], "INF: SocketTx: (Size=174)");
  EXPECT_EQ(o.log.size(), 4U + 11U + 1U);
  EXPECT_EQ(o.log[14],
            "   0160 00 00 00 00 00 00 00 00 00 00 00 00 00 00        |  ..............   \r");
}

TEST(Transmission, BadNumbersAreLoggedBetweenConnectingAndSending) {
  const Outcome o = Send(Peer::kRead, {"g", "v", "avi", "p", "q", "", "text"});
  ASSERT_EQ(o.received.size(), 1U);
  std::string image = ExampleImage("");
  // Overwritten in place (string::replace trips a false -Wrestrict of g++ 12 at -O3).
  const auto put = [&image](std::size_t at, std::string_view bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(10, "\x01");
  put(11, "0000");
  put(16, "00011000");
  EXPECT_EQ(o.received[0].bytes, image);
  const std::string err = "ERR: Conversion error in the function \"strToInt\": parsing ";
  EXPECT_LINES(o.log, SuccessLog(o.args, image,
                                 {err + "\"g\": invalid syntax ", err + "\"v\": invalid syntax ",
                                  err + "\"p\": invalid syntax ", err + "\"q\": invalid syntax "}));
}

TEST(Transmission, FailedConnectionsBuildNoRecordAndDoNotPause) {
  const std::string refused = std::to_string(testing_support::RefusedPort());
  const struct {
    std::string port;
    std::string error;
    int max_open_files = 0;  // 4: the log takes the last, the service lookup finds none
  } cases[] = {
      {refused, "connect 127.0.0.1:" + refused + ": Connection refused"},
      {"65536", "dial 127.0.0.1:65536: invalid port"},
      {"-1", "dial 127.0.0.1:-1: invalid port"},
      {"12ab", "dial 127.0.0.1:12ab: unknown port"},
      {"1:2", "dial 127.0.0.1:1:2: too many colons"},
      {"ssh", "dial 127.0.0.1:ssh: Too many open files", 4},
  };
  for (const auto& c : cases) {
    // The sanitizers' runtime needs descriptors of its own (it tests memory through a pipe):
    // four leave it none once the log's thread starts, and it reports what it cannot look at.
    if (c.max_open_files > 0 && testing_support::kAddressSanitized) continue;
    TempDir tmp;
    const std::vector<std::string> args = {c.port, "g", "v", "avi", "p", "q", "xyz", "text"};
    auto run = Invocation(LinkBinary(tmp.path()), args);
    run.max_open_files = c.max_open_files;
    const auto r = RunProgram(run);
    EXPECT_EQ(r.exit_code, 0) << c.port << ": " << r.err;
    const std::string raw = ReadFile(tmp / "Ostrelle.log");
    EXPECT_LT(StampGap(raw, 2, 3), 0.9) << c.port << ": a failed connection must not pause";
    const std::vector<std::string> want = {VersionLine(), testing_support::ParamsLine(args),
                                           "ERR: Connection to \"Kelvory\" has failed " + c.error,
                                           "INF: Program is stopped."};
    EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), want) << c.port;
  }
}

TEST(Transmission, AServiceNamePortIsLookedUpAndLoggedAsGiven) {
  TempDir tmp;
  const std::vector<std::string> args = golden::ExampleArgs("ssh");
  RunProgram(Invocation(LinkBinary(tmp.path()), args));
  const auto log = LogLines(ReadFile(tmp / "Ostrelle.log"));
  ASSERT_GE(log.size(), 4U);
  // Whether something listens on port 22 here is not ours to know; both outcomes name it.
  const bool refused =
      log[2].starts_with("ERR: Connection to \"Kelvory\" has failed connect 127.0.0.1:22: ");
  const bool connected =
      log[2] == "INF: Connection to \"Kelvory\" is successful Address=127.0.0.1:ssh)";
  EXPECT_TRUE(refused || connected) << log[2];
}

}  // namespace
