// Faults around the real binary: receivers that vanish or stall, a log that cannot take a byte,
// hundreds of runs at once on one log, and the largest and strangest arguments Linux passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/support.h"

namespace {

using testing_support::Invocation;
using testing_support::LinkBinary;
using testing_support::Listener;
using testing_support::LogLines;
using testing_support::Peer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;

TEST(Fault, AReceiverThatGoesAwayNeverKillsTheSender) {
  // Each peer goes away once the sender's write has returned, while it holds the connection
  // for its pause: the write succeeded, and the close after a reset must not kill it. A write
  // into a connection already reset is the SendAll table's (tcp_test), where the test drives
  // both ends.
  const std::string big(120000, 'B');
  for (const Peer peer : {Peer::kReset, Peer::kCloseUnread, Peer::kFinThenReset}) {
    TempDir tmp;
    Listener listener;
    listener.AfterFileHolds(tmp / "Ostrelle.log", "INF: SocketTx:");
    auto served = listener.Serve(peer);
    const auto r = RunProgram(
        Invocation(LinkBinary(tmp.path()), golden::ExampleArgs(listener.port_text(), big)));
    served.get();
    const int row = static_cast<int>(peer);
    EXPECT_EQ(r.signal, 0) << row;
    EXPECT_EQ(r.exit_code, 0) << row;
    const auto log = LogLines(ReadFile(tmp / "Ostrelle.log"));
    ASSERT_GE(log.size(), 5U) << row;
    EXPECT_EQ(log[3], "INF: SocketTx: (Size=120174)") << row;
    EXPECT_EQ(log.size(), 4U + (120174U + 15) / 16 + 1) << row;
    EXPECT_EQ(log.back(), "INF: Program is stopped.") << row;
  }
}

TEST(Fault, ScarceMemoryNeverStopsTheEvent) {
  // AddressSanitizer reserves terabytes of address space for its shadow memory.
  if (testing_support::kAddressSanitized || testing_support::Emulated()) {
    GTEST_SKIP() << "the sanitizer or the emulator needs more address space than the sender";
  }
  // Eight arguments as long as Linux passes, under an address-space limit smaller than the
  // arguments' copies would take: trailing data, Msg, ExtMsg and five that are only logged.
  // With four of them the numbers, each is an error line between connecting and sending.
  const std::string big(131071, 'A');
  const std::string err = "ERR: Conversion error in the function \"strToInt\": parsing \"";
  for (const bool bad_numbers : {false, true}) {
    TempDir tmp;
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    std::vector<std::string> args = {listener.port_text(), "1", "7", "avi", "2", "3"};
    if (bad_numbers) args = {listener.port_text(), big, big, "avi", big, big};
    args.resize(bad_numbers ? 10 : 14, big);  // eight long arguments either way
    auto run = Invocation(LinkBinary(tmp.path()), args);
    run.max_address_space = 2700000;
    const auto r = RunProgram(run);
    EXPECT_EQ(r.signal, 0) << bad_numbers;
    EXPECT_EQ(r.exit_code, 0) << bad_numbers;
    const auto got = served.get();
    ASSERT_EQ(got.size(), 1U) << bad_numbers;
    ASSERT_EQ(got[0].bytes.size(), 174U + big.size()) << bad_numbers;
    EXPECT_EQ(got[0].bytes.substr(0, 2), golden::SizeField(big.size()));
    EXPECT_EQ(got[0].bytes.substr(10, 14), bad_numbers ? "\x01"
                                                         "0000\x01"
                                                         "00011000"
                                                       : "\x01"
                                                         "0007\x01"
                                                         "00020003");
    EXPECT_EQ(got[0].bytes.substr(24, 120), std::string(120, 'A'));
    EXPECT_EQ(got[0].bytes.substr(174), big);

    // The whole log: every ERR line whole, and every dump line.
    std::vector<std::string> errors;
    if (bad_numbers) errors.assign(4, err + big + "\": invalid syntax ");
    const std::string image = got[0].bytes;
    EXPECT_TRUE(LogLines(ReadFile(tmp / "Ostrelle.log")) ==
                testing_support::SuccessLog(args, image, errors))
        << bad_numbers;
  }
}

TEST(Fault, ConcurrentRunsKeepEachDumpWhole) {
  constexpr int kRuns = 100;
  TempDir tmp;
  const std::string bin = LinkBinary(tmp.path());
  Listener listener;
  // Started before the listener's threads exist, as above; each run's dump is its own.
  std::vector<testing_support::Child> children;
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = std::to_string(1000 + i).substr(1);
    const std::string trailing = std::string(3000, static_cast<char>('a' + i % 26)) + id;
    children.push_back(testing_support::Start(
        Invocation(bin, golden::ExampleArgs(listener.port_text(), trailing, "message-" + id))));
    want.push_back(testing_support::ExpectedDump(golden::ExampleImage(trailing, "message-" + id)));
  }
  auto served = listener.Serve(Peer::kRead, kRuns);
  for (auto& child : children) EXPECT_EQ(testing_support::Wait(child).exit_code, 0);
  EXPECT_EQ(served.get().size(), static_cast<std::size_t>(kRuns));

  // Each SocketTx line is followed at once by the whole dump of one run, and no run's twice.
  const auto lines = LogLines(ReadFile(tmp / "Ostrelle.log"));
  const std::size_t dump_lines = want[0].size();
  std::sort(want.begin(), want.end());
  int dumps = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "INF: SocketTx: (Size=3177)") continue;
    ++dumps;
    ASSERT_LE(i + 1 + dump_lines, lines.size());
    const std::vector<std::string> dump(
        lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
        lines.begin() + static_cast<std::ptrdiff_t>(i + 1 + dump_lines));
    const auto found = std::lower_bound(want.begin(), want.end(), dump);
    ASSERT_TRUE(found != want.end() && *found == dump)
        << "the dump after line " << i << " is mixed";
    want.erase(found);
  }
  EXPECT_EQ(dumps, kRuns);
  EXPECT_TRUE(want.empty());
}

TEST(Fault, AStalledReceiverStillGetsEveryByte) {
  TempDir tmp;
  Listener listener;
  auto served = listener.Serve(Peer::kReadLate);
  const std::string big(131071, 'L');
  const auto r = RunProgram(
      Invocation(LinkBinary(tmp.path()), golden::ExampleArgs(listener.port_text(), big)));
  EXPECT_EQ(r.exit_code, 0);
  const auto got = served.get();
  ASSERT_EQ(got.size(), 1U);
  ASSERT_EQ(got[0].bytes.size(), 174U + big.size());
  EXPECT_EQ(got[0].bytes.substr(0, 2), golden::SizeField(big.size()));
  EXPECT_EQ(got[0].bytes.substr(174), big);
  const auto log = LogLines(ReadFile(tmp / "Ostrelle.log"));
  ASSERT_GE(log.size(), 4U);
  EXPECT_EQ(log[3], "INF: SocketTx: (Size=131245)");
  EXPECT_EQ(log.size(), 4U + (174U + big.size() + 15) / 16 + 1);
}

TEST(Fault, ALogThatCannotBeWrittenStillLetsTheEventThrough) {
  TempDir tmp;
  std::filesystem::create_symlink("/dev/full", tmp / "Ostrelle.log");
  Listener listener;
  auto served = listener.Serve(Peer::kRead);
  const auto r =
      RunProgram(Invocation(LinkBinary(tmp.path()), golden::ExampleArgs(listener.port_text())));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto got = served.get();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz"));
}

TEST(Fault, ManyRunsShareOneLogWithoutTearingALine) {
  constexpr int kRuns = 200;
  TempDir tmp;
  const std::string bin = LinkBinary(tmp.path());
  Listener listener;

  // Every run is started before the listener's threads exist: forking a process with threads
  // is fragile under an emulator. The listen backlog holds the connections until then.
  std::vector<testing_support::Child> children;
  std::vector<std::string> want_lines;
  std::vector<std::string> want_images;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = std::to_string(1000 + i).substr(1);
    const std::vector<std::string> args =
        golden::ExampleArgs(listener.port_text(), "trailing-" + id, "message-" + id);
    children.push_back(testing_support::Start(Invocation(bin, args)));

    const std::string image = golden::ExampleImage("trailing-" + id, "message-" + id);
    want_images.push_back(image);
    want_lines.push_back(testing_support::ParamsLine(args));
    want_lines.push_back(testing_support::ConnectedLine(listener.port_text()));
    want_lines.push_back("INF: SocketTx: (Size=186)");
    for (const auto& line : testing_support::ExpectedDump(image)) want_lines.push_back(line);
    want_lines.push_back("INF: Program is stopped.");
  }
  auto served = listener.Serve(Peer::kRead, kRuns);
  for (auto& child : children) {
    const auto r = testing_support::Wait(child);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
  }

  std::vector<std::string> got_images;
  for (const auto& received : served.get()) got_images.push_back(received.bytes);
  std::sort(got_images.begin(), got_images.end());
  std::sort(want_images.begin(), want_images.end());
  EXPECT_EQ(got_images, want_images);

  // Lines of different runs interleave; as a multiset they must be exactly every run's lines.
  std::vector<std::string> got_lines;
  for (const auto& line : LogLines(ReadFile(tmp / "Ostrelle.log"))) {
    if (!line.starts_with(std::string("INF: \"Ostrelle\" Version: ") + testing_support::kVersion)) {
      got_lines.push_back(line);
    }
  }
  std::sort(got_lines.begin(), got_lines.end());
  std::sort(want_lines.begin(), want_lines.end());
  EXPECT_EQ(got_lines.size(), want_lines.size());
  std::vector<std::string> extra;
  std::set_difference(got_lines.begin(), got_lines.end(), want_lines.begin(), want_lines.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(got_lines == want_lines) << ::testing::PrintToString(extra);
}

TEST(Fault, ExtremeArgumentsAreSentAndLogged) {
  std::string cyrillic;
  while (cyrillic.size() + 2 <= 131071) cyrillic += "Ж";
  const std::string largest(131071, 'x');
  const std::string broken = "\xFF\xFE\xC0\x80\xED\xA0\x80\xF4\x90";
  const std::string formats = "%s%n%x%p%99999999d%";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the port
  };
  std::vector<Case> cases = {
      {"largest trailing data", {"1", "7", "avi", "2", "3", largest, "text"}},
      {"largest message", {"1", "7", "avi", "2", "3", "t", cyrillic, cyrillic}},
      {"invalid UTF-8 everywhere",
       {broken, broken, broken, broken, broken, broken, broken, broken}},
      {"format directives everywhere",
       {formats, formats, formats, formats, formats, formats, formats, formats}},
      {"a thousand arguments", std::vector<std::string>(1000, formats)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Listener listener;
    auto served = listener.Serve(Peer::kRead);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), listener.port_text());
    const auto r = RunProgram(Invocation(LinkBinary(tmp.path()), args));
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_LT(r.max_rss_kb, 64 * 1024) << c.name;
    const auto got = served.get();
    ASSERT_EQ(got.size(), 1U) << c.name;
    const std::string& trailing = args[6];  // argument 7, counting the program name
    EXPECT_EQ(got[0].bytes.size(), 174 + trailing.size()) << c.name;
    EXPECT_EQ(got[0].bytes.substr(0, 2), golden::SizeField(trailing.size())) << c.name;
    EXPECT_TRUE(got[0].bytes.substr(174) == trailing) << c.name;

    const auto log = LogLines(ReadFile(tmp / "Ostrelle.log"));
    ASSERT_GE(log.size(), 5U) << c.name;
    EXPECT_TRUE(log[1] == testing_support::ParamsLine(args)) << c.name;
    EXPECT_EQ(log.back(), "INF: Program is stopped.") << c.name;
  }
}

}  // namespace
